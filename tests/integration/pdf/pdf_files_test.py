#!/usr/bin/env python3
"""Files written by pdf_doc: qpdf finds nothing to complain about and pdftotext shows the lines.

Usage: pdf_files_test.py path/to/tanvo
Every script runs in a fresh temporary folder, which is removed afterwards.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TANVO = None


def run(source, cwd):
    done = subprocess.run([TANVO, "eval", source], cwd=cwd, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.rstrip("\n"), done.stderr


class PdfFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tanvo_pdf_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def eval_ok(self, source):
        status, out, err = run(source, self.dir)
        self.assertEqual(status, 0, err)
        return out

    def path(self, name):
        return os.path.join(self.dir, name)

    def qpdf_check(self, name):
        done = subprocess.run(["qpdf", "--check", self.path(name)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def text_of(self, name):
        return subprocess.run(["pdftotext", "-layout", self.path(name), "-"], capture_output=True, text=True,
                              check=True).stdout

    def test_hello_is_one_page_with_its_content_lines(self):
        self.assertEqual(self.eval_ok("pdf_doc(-file='a.pdf')->add('Hello')->close"), "true")
        self.qpdf_check("a.pdf")
        qdf = subprocess.run(["qpdf", "--qdf", "--object-streams=disable", self.path("a.pdf"), "-"],
                             capture_output=True, check=True).stdout.decode("latin-1")
        content = qdf[qdf.index("stream\n") + 7:qdf.index("endstream")].split("\n")
        self.assertEqual(content[:6], ["BT", "/F1 12 Tf", "72 770 Td", "(Hello) Tj", "-72 -770 Td", "ET"])
        self.assertEqual(self.text_of("a.pdf").strip(), "Hello")

    def test_written_files_pass_the_check_and_show_their_lines(self):
        cases = [
            ("empty.pdf", "pdf_doc(-file='empty.pdf')", []),
            ("cafe.pdf", "pdf_doc(-file='cafe.pdf')->add('Café (x) \\\\ €')", ["Café (x) \\ €"]),
            ("items.pdf", "pdf_doc(-file='items.pdf', -title='T', -author='A')->add(pdf_list('a', 'b'))"
                          "->add(pdf_image('photo'))->lineto(1, 2)->addchapter('Intro', -number=3)",
             ["- a", "- b", "[image photo]", "[drawing lineto]", "3. Intro"]),
            ("letter.pdf", "pdf_doc(-file='letter.pdf', -size='letter')->add('x\\r\\ny')", ["x", "y"]),
            ("sub/deep/n.pdf", "pdf_doc(-file='sub/deep/n.pdf')->add('made its folders')", ["made its folders"]),
        ]
        for name, source, lines in cases:
            with self.subTest(name=name):
                self.eval_ok(source + "->close")
                self.qpdf_check(name)
                shown = [line.strip() for line in self.text_of(name).splitlines() if line.strip()]
                # pdftotext guesses the width of blanks, so they are left out of the comparison.
                self.assertEqual([l.replace(" ", "") for l in shown], [l.replace(" ", "") for l in lines])

    def test_long_documents_continue_on_new_pages(self):
        self.eval_ok("local(d = pdf_doc(-file='long.pdf')); loop(120) => { #d->add('line ' + loop_count) }; #d->close")
        self.qpdf_check("long.pdf")
        info = subprocess.run(["pdfinfo", self.path("long.pdf")], capture_output=True, text=True, check=True).stdout
        self.assertIn("Pages:           3", info)
        text = self.text_of("long.pdf")
        pages = text.split("\f")
        self.assertTrue(pages[0].strip().endswith("line 54"))
        self.assertTrue(pages[1].strip().startswith("line 55"))
        self.assertTrue(pages[2].strip().endswith("line 120"))

    def test_information_keys_in_their_canonical_case(self):
        self.eval_ok("pdf_doc(-file='i.pdf', -title='My title', -Author='Ann', -subject='S', -custom='c')->close")
        info = subprocess.run(["pdfinfo", self.path("i.pdf")], capture_output=True, text=True, check=True).stdout
        self.assertIn("Title:           My title", info)
        self.assertIn("Author:          Ann", info)
        self.assertIn("Subject:         S", info)

    def test_close_outside_the_sandbox_fails_but_keeps_the_bytes(self):
        os.mkdir(self.path("root"))
        env = dict(os.environ, TANVO_FILE_ROOT=self.path("root"))
        source = ("local(d = pdf_doc(-file='/etc/x.pdf')->add('a')); protect => { #d->close }; "
                  "error_msg + ' ' + #d->asstring + ' ' + (#d->asbytes->size > 0)")
        done = subprocess.run([TANVO, "eval", source], cwd=self.dir, env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists("/etc/x.pdf"))
        self.assertTrue(done.stdout.strip().endswith("pdf_doc(1 item) true"), done.stdout)

    def test_close_reports_a_file_it_cannot_write(self):
        os.mkdir(self.path("ro"))
        status, out, err = run("pdf_doc(-file='ro')->close", self.dir)
        self.assertEqual(status, 1)
        self.assertIn("pdf_doc->close failed for `ro`: ", err)


if __name__ == "__main__":
    TANVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
