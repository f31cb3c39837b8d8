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
        self.eval_ok("pdf_doc(-file='i.pdf', -title='My title', -Author='Ann', -subject='S', -keywords='Café 😀', -custom='c')->close")
        self.assertEqual(self.eval_ok("pdf_read('i.pdf')->getheaders('Keywords')"), "Café 😀")
        info = subprocess.run(["pdfinfo", self.path("i.pdf")], capture_output=True, text=True, check=True).stdout
        self.assertIn("Title:           My title", info)
        self.assertIn("Author:          Ann", info)
        self.assertIn("Subject:         S", info)
        self.assertIn("Keywords:        Café 😀", info)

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


def hand_made_pdf(page_extra, info):
    """A two-page PDF written byte by byte, with an offset table that matches."""
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [ 3 0 R 4 0 R ] /Count 2 /MediaBox [ 0 0 100 200 ] >>",
        "<< /Type /Page /Parent 2 0 R " + page_extra + " >>",
        "<< /Type /Page /Parent 2 0 R >>",
        info,
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{body}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info 5 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


class PdfRead(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tanvo_pdf_read_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def eval_ok(self, source):
        status, out, err = run(source, self.dir)
        self.assertEqual(status, 0, err)
        return out

    def test_reads_its_own_files(self):
        self.eval_ok("local(d = pdf_doc(-file='long.pdf', -title='Long')); loop(120) => { #d->add('x') }; #d->close")
        self.eval_ok("pdf_doc(-file='letter.pdf', -size='letter')->close")
        self.assertEqual(self.eval_ok("local(r = pdf_read('long.pdf')); #r->pagecount + ' ' + #r->getheaders('Title') + ' '"
                                      " + #r->getheaders('title')->isa('null') + ' ' + #r->type"), "3 Long true pdf_read")
        # The writer puts the box on the page tree only; the pages inherit it.
        self.assertEqual(self.eval_ok("pdf_read('letter.pdf')->pageSize"), "0, 0, 612, 792")
        self.assertEqual(self.eval_ok("pdf_read('long.pdf')->pageSize(3)->join(' ') + ' ' + pdf_read(-file='letter.pdf')->pagecount"),
                         "0 0 595 842 1")

    def test_reads_files_qpdf_wrote(self):
        self.eval_ok("pdf_doc(-file='a.pdf', -author='Ann')->add('a')->close")
        subprocess.run(["qpdf", "--object-streams=generate", "--empty", "--pages", self.path("a.pdf"), self.path("a.pdf"),
                        self.path("a.pdf"), "--", self.path("joined.pdf")], check=True)
        subprocess.run(["qpdf", "--linearize", self.path("a.pdf"), self.path("linear.pdf")], check=True)
        self.assertEqual(self.eval_ok("pdf_read('joined.pdf')->pagecount + ' ' + pdf_read('joined.pdf')->pagesize(2)->join(' ')"),
                         "3 0 0 595 842")
        self.assertEqual(self.eval_ok("local(r = pdf_read('linear.pdf')); #r->pagecount + ' ' + #r->getheaders('Author')"), "1 Ann")

    def test_boxes_and_information_entries(self):
        info = "<< /Title <FEFF00430061006600E9> /Count 3 /Ratio 1.50 /Trapped /False /Raw (caf\xc3\xa9) /Other [1] >>"
        with open(self.path("hand.pdf"), "wb") as f:
            f.write(hand_made_pdf("/MediaBox [ 0 0 300.5 400 ]", info))
        cases = [
            ("pdf_read('hand.pdf')->pagesize", "0, 0, 300.5, 400"),
            ("pdf_read('hand.pdf')->pagesize(2)", "0, 0, 100, 200"),
            ("pdf_read('hand.pdf')->pagesize(99)", "0, 0, 300.5, 400"),
            ("pdf_read('hand.pdf')->pagesize(0)->join(' ') + ' ' + pdf_read('hand.pdf')->pagesize(-page=-5)->join(' ')",
             "0 0 300.5 400 0 0 300.5 400"),
            ("pdf_read('hand.pdf')->getheaders", "Count=3, Other=, Ratio=1.5, Raw=café, Title=Café, Trapped=False"),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(self.eval_ok(source), expected)
        with open(self.path("badbox.pdf"), "wb") as f:
            f.write(hand_made_pdf("/MediaBox [ 0 0 ]", "<< >>"))
        self.assertEqual(self.eval_ok("pdf_read('badbox.pdf')->pagesize->join(' ') + ' ' + pdf_read('badbox.pdf')->getheaders->size"),
                         "0 0 595 842 0")

    def test_failures(self):
        with open(self.path("junk.pdf"), "wb") as f:
            f.write(b"not a pdf at all")
        os.mkdir(self.path("folder"))
        cases = [
            ("pdf_read()", "pdf_read requires -file"),
            ("pdf_read('missing.pdf')", "pdf_read failed to read `missing.pdf`: "),
            ("pdf_read('folder')", "pdf_read failed to read `folder`: "),
            ("pdf_read('junk.pdf')", "pdf_read parse failed: "),
        ]
        for source, message in cases:
            with self.subTest(source=source):
                status, out, err = run(source, self.dir)
                self.assertEqual(status, 1)
                self.assertIn(message, err)

    def test_form_values_and_fdf(self):
        self.eval_ok("pdf_doc(-file='a.pdf')->close")
        fdf = self.eval_ok("pdf_read('a.pdf')->setFieldValue('city', 'Paris')->exportFDF")
        self.assertEqual(fdf.split("\n"), ["%FDF-1.2", "1 0 obj", "<< /FDF << /Fields [", "<< /T(city) /V(Paris) >>",
                                            "] >> >>", "endobj", "trailer", "<< /Root 1 0 R >>", "%%EOF"])
        with open(self.path("in.fdf"), "w") as f:
            f.write("/T(a)/V(1)")
        cases = [
            ("local(r = pdf_read('a.pdf')); #r->fieldnames->size + ' ' + #r->fieldvalue('x')->isa('null')", "0 true"),
            ("local(r = pdf_read('a.pdf')->setfieldvalue('city', 'Paris')); #r->fieldvalue('city') + ' ' + #r->fieldtype(-name='city')",
             "Paris Text"),
            ("pdf_read('a.pdf')->setfieldvalue('city')->fieldvalue('city')->size", "0"),
            ("pdf_read('a.pdf')->setfieldvalue(-value='x', -field='a')->fieldvalue('a') + ' '"
             " + pdf_read('a.pdf')->setfieldvalue(-field='a', -value='x')->fieldvalue('a')", "a x"),
            ("pdf_read('a.pdf')->importfdf(bytes('/T(a)/V(1)'))->fieldvalue('a') + pdf_read('a.pdf')->importfdf('in.fdf')->fieldvalue('a')"
             " + pdf_read('a.pdf')->importfdf('b=2')->fieldvalue('b')", "112"),
            ("pdf_read('a.pdf')->importfdf->importfdf('')->fieldnames->size", "0"),
            ("local(r = pdf_read('a.pdf')->setfieldvalue('z', 9)->setfieldvalue('b', 1)); #r->fieldnames->join(',')", "b,z"),
            ("pdf_read('a.pdf')->addjavascript('a()')->addjavascript('b()')->javascript + pdf_read('a.pdf')->javascript->size", "b()0"),
            # Member names arrive lower-cased, so the field is seen in the object's rendering.
            ("pdf_read('a.pdf')->setpagerange('2-3')->asstring->find('pageRange=2-3') > 0", "true"),
            ("pdf_read('a.pdf')->setpagerange('2-3')->setpagerange(-range='')->asstring->find('pageRange=2') > 0", "false"),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(self.eval_ok(source), expected)
        self.eval_ok("pdf_read('a.pdf')->setfieldvalue('n', 'v')->exportfdf('out/x.fdf')")
        with open(self.path("out/x.fdf")) as f:
            self.assertIn("<< /T(n) /V(v) >>", f.read())

    def test_save_writes_the_bytes_read(self):
        self.eval_ok("pdf_doc(-file='a.pdf')->add('x')->close")
        self.eval_ok("pdf_read('a.pdf')->setfieldvalue('f', 1)->save('copy/b.pdf')")
        with open(self.path("a.pdf"), "rb") as a, open(self.path("copy/b.pdf"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        status, out, err = run("pdf_read('a.pdf')->save", self.dir)
        self.assertEqual(status, 1)
        self.assertIn("pdf_read->save requires a path", err)
        status, out, err = run("pdf_read('a.pdf')->setFieldValue", self.dir)
        self.assertIn("pdf_read->setFieldValue requires a field name", err)

    def test_the_sandbox_refuses_paths_outside_the_root(self):
        os.mkdir(self.path("root"))
        env = dict(os.environ, TANVO_FILE_ROOT=self.path("root"))
        setup = subprocess.run([TANVO, "eval", "pdf_doc(-file='in.pdf')->close"], cwd=self.path("root"), env=env,
                               capture_output=True, text=True)
        self.assertEqual(setup.returncode, 0, setup.stderr)
        cases = ["pdf_read('../outside.pdf')", "pdf_read('in.pdf')->save('../copy.pdf')",
                 "pdf_read('in.pdf')->exportfdf('../x.fdf')", "pdf_read('in.pdf')->importfdf('../x.fdf')"]
        for source in cases:
            with self.subTest(source=source):
                done = subprocess.run([TANVO, "eval", source], cwd=self.path("root"), env=env, capture_output=True,
                                      text=True)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("escapes runtime file root", done.stderr)
        self.assertEqual(os.listdir(self.dir), ["root"])


class PdfEncryption(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tanvo_pdf_crypt_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def encryption(self, name, password):
        done = subprocess.run(["qpdf", "--show-encryption", "--password=" + password, self.path(name)],
                              capture_output=True, text=True)
        return done.stdout

    def test_passwords_and_permissions_are_applied(self):
        status, out, err = run("pdf_doc(-file='u.pdf', -userpassword='s')->add('secret line')->close + ' '"
                               " + pdf_doc(-file='p.pdf', -permissions='print, copy')->add('open')->close + ' '"
                               " + pdf_doc(-file='o.pdf', -ownerpassword='boss', -permissions=array('fill'))->close", self.dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(subprocess.run(["qpdf", "--requires-password", self.path("u.pdf")]).returncode, 0)
        self.assertNotEqual(subprocess.run(["qpdf", "--requires-password", self.path("p.pdf")]).returncode, 0)
        shown = subprocess.run(["pdftotext", "-upw", "s", self.path("u.pdf"), "-"], capture_output=True, text=True).stdout
        self.assertEqual(shown.strip(), "secret line")
        self.assertIn("R = 6", self.encryption("u.pdf", "s"))
        self.assertIn("AESv3", self.encryption("u.pdf", "s"))
        p = self.encryption("p.pdf", "")
        self.assertIn("print high resolution: allowed", p)
        self.assertIn("extract for any purpose: allowed", p)
        self.assertIn("modify other: not allowed", p)
        o = self.encryption("o.pdf", "")
        self.assertIn("modify forms: allowed", o)
        self.assertIn("print high resolution: not allowed", o)
        self.assertIn("Supplied password is owner password", self.encryption("o.pdf", "boss"))
        for name, password in (("u.pdf", "s"), ("o.pdf", "boss"), ("p.pdf", "")):
            check = subprocess.run(["qpdf", "--check", "--password=" + password, self.path(name)], capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stdout)

    def test_no_setting_no_encryption_and_no_secret_shown(self):
        status, out, err = run("local(d = pdf_doc(-file='n.pdf', -userpassword='hidden', -ownerpassword='boss')); #d->close;"
                               " #d + ' ' + object_serialize(#d)", self.dir)
        self.assertEqual(status, 0, err)
        self.assertNotIn("hidden", out)
        self.assertNotIn("boss", out)
        self.assertIn("__tanvo_serialized", out)
        self.assertEqual(subprocess.run(["qpdf", "--is-encrypted", self.path("n.pdf")]).returncode, 0)
        run("pdf_doc(-file='plain.pdf', -userpassword='')->close", self.dir)
        self.assertNotEqual(subprocess.run(["qpdf", "--is-encrypted", self.path("plain.pdf")]).returncode, 0)


if __name__ == "__main__":
    TANVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
