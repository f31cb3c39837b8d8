// The ftp_ globals, curl's FTP road and include_url against pyftpdlib on loopback (plain,
// explicit TLS under a test CA, a self-signed TLS port and a server that refuses to greet), and
// SFTP against an sshd of its own with an agent and a paramiko server for password logins.
#include "../peer_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace tanvo {

namespace {

namespace peers = test_peers;
using peers::Case;

// Runs script snippets against live FTP and SFTP servers and checks the returned text along with
// what the servers logged or stored. FixtureEnvironment starts both server scripts once and fills
// the global Fixture with their addresses and folders; run() hands the addresses to each snippet
// as script variables. For FTP, a test takes log_mark() before an action and reads the new
// commands with commands_since(). The servers, their folders and the process environment are
// shared by the tests, so file names must not clash and changed variables go through ScopedEnv.
struct Fixture {
    peers::Peer ftp;
    std::string plain, anonymous, tls, self, greet;
    std::filesystem::path root, log, ca, self_cert, files;
    peers::Peer ssh;
    std::string agent_sftp, password_sftp, unknown_sftp;
    std::filesystem::path ssh_root, agent;
};

// Set in SetUp and deleted in TearDown, so it may be used only from inside tests and the helpers
// they call, not from static initializers.
Fixture* g_fixture = nullptr;

class FixtureEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        g_fixture = new Fixture;
        auto& f = *g_fixture;
        // Must come first: the ports and paths read below are values the two scripts report, and
        // at() throws when one is missing.
        peers::start_scripts({ { &f.ftp, "tests/integration/ftp/ftp_fixture.py" },
                                 { &f.ssh, "tests/integration/ftp/sftp_fixture.py" } },
            std::chrono::seconds(60));
        f.ssh_root = f.ssh.values.at("root");
        f.agent = f.ssh.values.at("agent");
        // The server's folder is part of each address, so a snippet that appends "/d/e/f.txt"
        // names an absolute path below ssh_root.
        auto sftp = [&](std::string const& login, char const* key) {
            return fmt::format("sftp://{}@127.0.0.1:{}{}", login, peers::port_of(f.ssh.values, key), f.ssh_root.string());
        };
        // Only the user name goes into this address, so the login has to come from the agent. The
        // next two carry a password and differ only in the port.
        f.agent_sftp = sftp(f.ssh.values.at("user"), "sshd_port");
        f.password_sftp = sftp("pw:secret", "pw_port");
        f.unknown_sftp = sftp("pw:secret", "unknown_port");
        // The host keys are looked up in $HOME/.ssh/known_hosts; the agent is found through the variable.
        ::setenv("HOME", f.ssh.values.at("home").c_str(), 1);
        ::setenv("SSH_AUTH_SOCK", f.agent.c_str(), 1);
        // The login is passed with its "@", so an empty string gives a plain address without one
        // and leads to an anonymous login.
        auto base = [&](char const* scheme, char const* key, char const* login) {
            return fmt::format("{}://{}127.0.0.1:{}", scheme, login, peers::port_of(f.ftp.values, key));
        };
        f.plain = base("ftp", "port", "u:p@");
        f.anonymous = base("ftp", "port", "");
        f.tls = base("ftps", "tls_port", "u:p@");
        f.self = base("ftps", "self_port", "u:p@");
        f.greet = base("ftp", "greet_port", "");
        f.root = f.ftp.values.at("root");
        f.log = f.ftp.values.at("log");
        f.ca = f.ftp.values.at("ca");
        f.self_cert = f.ftp.values.at("self_cert");
        // Relative local paths in the scripts resolve below this folder, which is where the tests
        // look for downloaded files.
        f.files = peers::make_file_root("tanvo-ftp-files");
        ASSERT_FALSE(f.files.empty());
    }
    // Both servers are stopped before the fixture goes, as it owns the Peer objects that stop()
    // needs.
    void TearDown() override
    {
        peers::stop(g_fixture->ftp);
        peers::stop(g_fixture->ssh);
        std::filesystem::remove_all(g_fixture->files);
        delete g_fixture;
    }
};

// GoogleTest takes ownership of the environment and deletes it, so it must not be deleted here.
// Registering it during static initialization puts its SetUp ahead of all tests.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new FixtureEnvironment);

// Each call has its own Runtime, so script variables don't last from one snippet to the next; only
// files on the servers and on disk do. F is plain FTP, A anonymous, T TLS under the test CA, S
// self-signed, G the refusing server; K, P and N are SFTP by agent, by password and on the
// unlisted host. The addresses are pasted between single quotes and so must not contain one.
std::string run(std::string const& source)
{
    Runtime rt;
    auto const& f = *g_fixture;
    std::string prelude = fmt::format("var(F = '{}', A = '{}', T = '{}', S = '{}', G = '{}', K = '{}', P = '{}', "
                                      "N = '{}'); ",
        f.plain, f.anonymous, f.tls, f.self, f.greet, f.agent_sftp, f.password_sftp, f.unknown_sftp);
    return peers::eval_text(rt, prelude + source);
}

// The commands the servers received since `mark` (a size of the log taken before).
std::string commands_since(size_t mark) { return peers::read_file(g_fixture->log).substr(mark); }
// Take the mark before the action under test. The log belongs to the FTP script, so it says
// nothing about SFTP.
size_t log_mark() { return peers::read_file(g_fixture->log).size(); }

// Sets (or, with no value, removes) a variable and puts back what was there.
struct ScopedEnv {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv or unsetenv. An unset variable is remembered as no value, distinct from
    // an empty one.
    ScopedEnv(char const* name, std::optional<std::string> const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Runs at the end of the enclosing block, also when a failed ASSERT leaves the test early, so
    // later tests find the environment as it was.
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    char const* m_name;
    std::optional<std::string> m_old;
};

}

TEST(FtpPeer, RoundTripWithMissingFolders)
{
    size_t mark = log_mark();
    EXPECT_EQ(run("ftp_putdata($F + '/a/b/f.txt', 'hi', -options=map(-ftpcreatemissingdirs=true))"), "true");
    std::string sent = commands_since(mark);
    // Each missing level is made from the top down with its full path. The absence of CWD below
    // shows that the client never changes folder on the way.
    EXPECT_NE(sent.find("MKD /a\nMKD /a/b\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("TYPE I\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("PASV\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("STOR /a/b/f.txt\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("CWD"), std::string::npos) << sent;
    // Passive mode is asked for with PASV straight away, without trying EPSV first.
    EXPECT_EQ(sent.find("EPSV"), std::string::npos) << sent;
    EXPECT_EQ(peers::read_file(g_fixture->root / "a/b/f.txt"), "hi");

    // The rows run in order and build on each other: the size 2 is that of "hi" stored above,
    // "again+1" is the replaced file plus the appended "+1", and the last listing is empty because
    // the row before it deleted the file.
    constexpr Case cases[] = {
        { "ftp_getdata($F + '/a/b/f.txt')", "hi" },
        { "ftp_getdata($F + '/a/b/f.txt')->type", "bytes" },
        { "ftp_getlisting($F + '/a/b/', -listonly=true)", "f.txt" },
        { "ftp_getlisting($F + '/a/b/', -listonly=true)->type", "staticarray" },
        { "ftpGetListing($F + '/a/')->first->find('filename')", "b" },
        { "ftp_getlisting($F + '/a/')->first->find('filetype')", "directory" },
        { "ftp_getlisting($F + '/a/b/')->first->find('filesize')", "2" },
        { "ftp_getlisting($F + '/a/b/')->first->find('filemoddate')->type", "date" },
        // Existing folders are no reason to fail.
        { "ftp_putdata($F + '/a/b/f.txt', bytes('again'), -options=array(pair('CURLOPT_FTP_CREATE_MISSING_DIRS', true)))",
            "true" },
        { "ftp_putdata($F + '/a/b/f.txt', '+1', -options=map(-ftpappend=1)); ftp_getdata($F + '/a/b/f.txt')", "again+1" },
        { "ftp_deletefile($F + '/a/b/f.txt')", "true" },
        { "ftp_getlisting($F + '/a/b/')->size", "0" },
    };
    peers::run_cases(cases, run);
    // Only the start is compared, because the text after the reply code is the server's own.
    std::string gone = run("ftp_getdata($F + '/a/b/f.txt')");
    EXPECT_TRUE(gone.starts_with("error: ftp_getData failed: Invalid response: [550] ")) << gone;
}

TEST(FtpPeer, LocalFilesThroughTheSandbox)
{
    // One file travels through the rows: uploaded as up.txt, fetched into deep/er, whose folders
    // don't exist yet, then sent back as copy.txt. Reordering them breaks the later ones.
    constexpr Case cases[] = {
        { "ftp_putdata($F + '/up.txt', 'from data')", "true" },
        { "ftp_getfile($F + '/up.txt', 'deep/er/down.txt')", "true" },
        { "ftp_getfile($F + '/up.txt')", "error: ftp_getFile requires -file" },
        { "ftp_putfile($F + '/copy.txt', -file='deep/er/down.txt'); ftp_getdata($F + '/copy.txt')", "from data" },
        { "ftp_putfile($F + '/copy.txt')", "error: ftp_putFile requires -file" },
        { "ftp_putdata($F + '/copy.txt')", "error: ftp_putData requires -data" },
    };
    peers::run_cases(cases, run);
    EXPECT_EQ(peers::read_file(g_fixture->files / "deep/er/down.txt"), "from data");
    std::string missing = run("ftp_putfile($F + '/x', 'no-such-file')");
    EXPECT_TRUE(missing.starts_with("error: ftp_putFile failed to read `no-such-file`: ")) << missing;
    // This path would land next to the file root, not in it. The error alone isn't enough, so the
    // test also checks that no such file appeared there.
    std::string outside = run("ftp_getfile($F + '/up.txt', '../escape.txt')");
    EXPECT_TRUE(outside.starts_with("error: ")) << outside;
    EXPECT_FALSE(std::filesystem::exists(g_fixture->files.parent_path() / "escape.txt"));
    // The transfer behind ftp_getfile reports itself as ftp_getData, so that is the name in the
    // message.
    std::string failed = run("ftp_getfile($F + '/nothing-here', 'x.txt')");
    EXPECT_TRUE(failed.starts_with("error: ftp_getData failed: ")) << failed;
}

TEST(FtpPeer, LoginsAndRefusals)
{
    size_t mark = log_mark();
    EXPECT_EQ(run("ftp_putdata($A + '/anon.txt', 'a')"), "true");
    EXPECT_NE(commands_since(mark).find("USER anonymous\nPASS ***\n"), std::string::npos);
    // The address has no login here, so the one from the arguments is used.
    EXPECT_EQ(run("ftp_getdata($A + '/anon.txt', -username='u', -password='p')"), "a");

    std::string bad = run("ftp_getdata($A + '/anon.txt', -username='u', -password='wrong')");
    EXPECT_TRUE(bad.starts_with("error: ftp login failed: Invalid response: [530] ")) << bad;
    // This server answers with 421 in place of a greeting, so the failure is reported as a failed
    // connection, not a failed login.
    std::string greet = run("ftp_getdata($G + '/x')");
    EXPECT_TRUE(greet.starts_with(fmt::format("error: ftp failed to connect to 127.0.0.1:{}: Invalid response: [421] ",
        peers::port_of(g_fixture->ftp.values, "greet_port"))))
        << greet;

    // Refused before any connection: nothing reaches the log.
    mark = log_mark();
    // The escapes decode to a carriage return and line feed, which end a command in FTP; the rest
    // would be read as a second command. A password with a line break is refused too, under the
    // same wording about the path.
    std::string injected = run("ftp_getdata($F + '/x%0D%0ADELE%20y')");
    EXPECT_EQ(injected, "error: ftp path contains a line break");
    EXPECT_EQ(run("ftp_getdata($F + '/x', -password='p\\r\\nDELE y')"), "error: ftp path contains a line break");
    EXPECT_EQ(commands_since(mark), "");

    // A timeout of 0 must not make the transfer expire at once.
    EXPECT_EQ(run("ftp_putdata($F + '/t0.txt', 'no limit', -timeout=0); ftp_getdata($F + '/t0.txt', -timeout=0)"),
        "no limit");
    // Stays in force to the end of the test, so it comes after the transfers that need more than 3
    // bytes. It limits downloads only: the 5 bytes of big.txt are still uploaded, and it is
    // reading them back that fails.
    ScopedEnv small("TANVO_MAX_TRANSFER_BYTES", "3");
    EXPECT_EQ(run("ftp_getdata($F + '/t0.txt')"), "error: ftp_getData failed: download exceeds 3 bytes");
    EXPECT_EQ(run("ftp_putdata($K + '/big.txt', '12345'); ftp_getdata($K + '/big.txt')"),
        "error: sftp read failed for `" + g_fixture->ssh_root.string() + "/big.txt`: download exceeds 3 bytes");
}

TEST(FtpPeer, ExplicitTlsIsVerified)
{
    // Nothing vouches for either certificate yet, so both ports must fail at the upgrade, before
    // any login.
    std::string untrusted = run("ftp_putdata($T + '/s.txt', 'x')");
    EXPECT_TRUE(untrusted.starts_with("error: ftps TLS upgrade failed: ")) << untrusted;
    std::string self = run("ftp_putdata($S + '/s.txt', 'x')");
    EXPECT_TRUE(self.starts_with("error: ftps TLS upgrade failed: ")) << self;
    {
        // Takes effect at once although connections were tried before in this process. The inner
        // block ends this trust before the self-signed certificate gets its turn.
        ScopedEnv trust("SSL_CERT_FILE", g_fixture->ca.string());
        size_t mark = log_mark();
        EXPECT_EQ(run("ftp_putdata($T + '/s.txt', 'secret'); ftp_getdata($T + '/s.txt')"), "secret");
        std::string sent = commands_since(mark);
        // The order matters: AUTH TLS comes before USER, so the login travels encrypted, and PROT
        // P then extends the protection to the data connection.
        EXPECT_TRUE(sent.starts_with("AUTH TLS\nUSER u\nPASS ***\nPBSZ 0\nPROT P\n")) << sent;
        EXPECT_EQ(run("ftp_getlisting($T + '/', -listonly=true)->size > 0"), "true");
        // The CA does not vouch for the self-signed port.
        EXPECT_TRUE(run("ftp_getdata($S + '/s.txt')").starts_with("error: ftps TLS upgrade failed: "));
    }
    // Now the self-signed certificate is itself the trusted one. The file read here was stored
    // through the other TLS port, as both serve the same folder.
    ScopedEnv trust("SSL_CERT_FILE", g_fixture->self_cert.string());
    EXPECT_EQ(run("ftp_getdata($S + '/s.txt')"), "secret");
}

TEST(FtpPeer, CurlObjectsAndIncludeUrl)
{
    // The rows share c.txt and depend on their order: it is posted, replaced by an upload, deleted
    // through the custom request, found missing with 550, then uploaded again for include_url. An
    // upload returns an empty body with status 200, hence "|200". An address passed to an FTP
    // method replaces the object's own, so even an object made for an http address can delete the
    // file.
    constexpr Case cases[] = {
        { "local(c = curl($F + '/c.txt')); #c->set('CURLOPT_POSTFIELDS', 'posted'); "
          "#c->asstring + '|' + #c->statuscode",
            "|200" },
        { "curl($F + '/c.txt')->asstring", "posted" },
        { "local(c = curl($F + '/c.txt')); #c->upload(bytes('put'))->size + '|' + #c->method", "0|PUT" },
        { "local(c = curl($F + '/c.txt')); #c->set('customrequest', 'DELETE'); #c->asstring + '|'", "|" },
        { "curl($F + '/c.txt')->asstring", "error: ftp_getData failed: Invalid response: [550] /c.txt is not retrievable." },
        { "local(c = curl($F + '/c.txt')); #c->upload(bytes('put')); curl($F + '/c.txt')->asstring", "put" },
        { "include_url($F + '/c.txt', -string)", "put" },
        { "include_url($F + '/c.txt')->type", "bytes" },
        { "include_url($F + '/c.txt', -nodata=true)->type", "void" },
        { "curl($A + '/c.txt')->ftpgetlisting(-listonly=true)->size > 0", "true" },
        { "local(c = curl($A + '/')); #c->ftp_get_listing($F + '/', -list_only=true)->size > 0", "true" },
        { "local(c = curl('http://127.0.0.1:1/')); #c->ftpdeletefile($F + '/c.txt')", "true" },
        { "curl()->ftpdeletefile", "error: curl FTP method requires a URL" },
    };
    peers::run_cases(cases, run);
    // The object's user:password wins over the arguments.
    std::string login = run("local(c = curl($A + '/x')); #c->set('userpwd', 'u:wrong'); #c->ftpgetlisting(-user='u', -pass='p')");
    EXPECT_TRUE(login.starts_with("error: ftp login failed: ")) << login;
    // include_url passes its login arguments on to FTP: this address would otherwise log in
    // anonymously.
    std::string fetched = run("include_url($A + '/x', -username='u', -password='wrong')");
    EXPECT_TRUE(fetched.starts_with("error: ftp login failed: ")) << fetched;
}

TEST(SftpPeer, AgentRoundTrip)
{
    // The rows follow one file from upload to deletion. The size 3 is that of "new", which shows
    // that the longer "over ssh" was replaced and not added to.
    constexpr Case cases[] = {
        { "ftp_putdata($K + '/d/e/f.txt', 'over ssh', -options=map(-ftpcreatemissingdirs=true))", "true" },
        { "ftp_getdata($K + '/d/e/f.txt')", "over ssh" },
        // append does not apply to SFTP: the file is replaced.
        { "ftp_putdata($K + '/d/e/f.txt', 'new', -options=map(-ftpappend=true)); ftp_getdata($K + '/d/e/f.txt')", "new" },
        { "ftp_getlisting($K + '/d/e', -listonly=true)", "f.txt" },
        { "ftp_getlisting($K + '/d/e')->first->find('filesize')", "3" },
        { "ftp_deletefile($K + '/d/e/f.txt')", "true" },
        { "ftp_getlisting($K + '/d/e')->size", "0" },
        { "ftp_getlisting($K + '/d/e')->type", "staticarray" },
    };
    peers::run_cases(cases, run);
    // The message names the full path on the server, so it includes ssh_root.
    std::string gone = run("ftp_getdata($K + '/d/e/f.txt')");
    EXPECT_TRUE(gone.starts_with("error: sftp get failed for `" + g_fixture->ssh_root.string() + "/d/e/f.txt`: [")) << gone;
    std::string deleted = run("ftp_deletefile($K + '/d/e/f.txt')");
    EXPECT_TRUE(deleted.starts_with("error: sftp delete failed for `")) << deleted;
}

TEST(SftpPeer, ListsKindsWithoutDotEntries)
{
    auto folder = g_fixture->ssh_root / "kinds";
    // The entries are made directly on disk, so the test depends on the listing alone and not on
    // uploads.
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "plain.txt") << "12345";
    // Throws if the link already exists, so the test needs a server folder that hasn't been
    // through it before. The link must be listed as a symlink, not as the file it points to.
    std::filesystem::create_symlink("plain.txt", folder / "link");
    // Sorted by name in the script, because the order in which a server lists its entries isn't
    // fixed.
    std::string listed = run("var(out = array); with e in ftp_getlisting($K + '/kinds/') order by #e->find('filename') do "
                             "{ $out->insert(#e->find('filename') + ':' + #e->find('filetype') + ':' + "
                             "#e->find('filemoddate')->type) }; $out->join(' ')");
    EXPECT_EQ(listed, "link:symlink:date plain.txt:file:date sub:directory:date");
    // The password server serves the same folder. Three names means that "." and ".." are left out
    // of the short listing as well.
    EXPECT_EQ(run("ftp_getlisting($P + '/kinds/', -listonly=true)->size"), "3");
}

TEST(SftpPeer, LoginsAndHostKeys)
{
    EXPECT_EQ(run("ftp_putdata($P + '/pw.txt', 'by password'); ftp_getdata($P + '/pw.txt')"), "by password");
    // The address holds the right password, so this failure shows that the argument takes its
    // place.
    std::string wrong = run("ftp_getdata($P + '/pw.txt', -password='nope')");
    EXPECT_TRUE(wrong.starts_with("error: sftp password authentication failed: [")) << wrong;
    // A host missing from known_hosts is refused even though the login would be right; its key is
    // not added on first contact.
    std::string unknown = run("ftp_getdata($N + '/pw.txt')");
    EXPECT_TRUE(unknown.starts_with(fmt::format("error: sftp host 127.0.0.1:{} is not listed in ",
        peers::port_of(g_fixture->ssh.values, "unknown_port"))))
        << unknown;
    {
        // Removes the variable for this block only; the other agent tests need it back.
        ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
        std::string agentless = run("ftp_getdata($K + '/pw.txt')");
        EXPECT_TRUE(agentless.starts_with("error: sftp agent authentication failed: ")) << agentless;
    }
    {
        // A known_hosts that lists the host under another key.
        char pattern[] = "/tmp/tanvo-ftp-home-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        std::filesystem::path home = pattern;
        std::filesystem::create_directories(home / ".ssh");
        std::ifstream real(std::filesystem::path(g_fixture->ssh.values.at("home")) / ".ssh/known_hosts");
        std::string line;
        std::ofstream forged(home / ".ssh/known_hosts");
        while (std::getline(real, line)) {
            // Same host and type, the key's bytes changed.
            size_t last = line.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", line.size() - 2);
            // An A becomes B and everything else becomes A, so the character is sure to change
            // while the line remains base64.
            line[last] = line[last] == 'A' ? 'B' : 'A';
            forged << line << "\n";
        }
        // Closing writes the buffered lines to disk; without it the client could read an empty or
        // partial file and report an unlisted host instead.
        forged.close();
        ScopedEnv moved("HOME", home.string());
        // The login is right, so only the host key can be the reason for the failure. A changed
        // key has its own message, distinct from that of an unlisted host.
        std::string mismatch = run("ftp_getdata($P + '/pw.txt')");
        EXPECT_TRUE(mismatch.starts_with("error: sftp host key for 127.0.0.1:")) << mismatch;
        std::filesystem::remove_all(home);
    }
}

TEST(SftpPeer, CurlPerformAndIncludeUrl)
{
    // The same curl calls as for FTP: an upload again gives an empty body and status 200, and
    // ftpdeletefile without an address uses the object's own.
    constexpr Case cases[] = {
        { "local(c = curl($P + '/c.txt')); #c->postfields = 'posted'; #c->asstring + '|' + #c->statuscode", "|200" },
        { "include_url($P + '/c.txt', -string)", "posted" },
        { "local(c = curl($P + '/c.txt')); #c->ftpdeletefile", "true" },
        { "local(c = curl($K + '/')); #c->ftpgetlisting(-listonly=true)->size > 0", "true" },
    };
    peers::run_cases(cases, run);
    // The wrong userpwd set on the object beats the -pass argument, whereas for plain ftp_getdata
    // the argument beats the address.
    std::string login = run("local(c = curl($P + '/x')); #c->set('userpwd', 'pw:wrong'); #c->ftpgetlisting(-pass='secret')");
    EXPECT_TRUE(login.starts_with("error: sftp password authentication failed: ")) << login;
}

}
