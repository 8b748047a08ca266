// TCPTransport over TLS against a real TLS server (python3's ssl module) on 127.0.0.1,
// with certificates made by the openssl tool for this run: framed round trips, refused
// chains, client certificates with password-protected keys answered through
// the main thread, close during a blocked read, and the set-up on a socket that the
// server opened.
#include "AppFixture.h"
#include "HubSimProcess.h"
#include "LogCapture.h"

#include "app/EventBus.h"
#include "connection/ClientKeyPasswordCache.h"
#include "connection/Connection.h"
#include "connection/MessageTypes.h"
#include "connection/PasswordRendezvous.h"
#include "app/UniqueFd.h"
#include "connection/TCPTransport.h"

#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const kKeyPassword = "s3cret-Pass";
const std::string kVerifyFailed = "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed";
const std::string kNotTrusted = "not trusted (no chain to a CA in /General/SSLCAFile: issued by another CA, "
                                "self-signed, or the server does not send its intermediate CA)";
const std::string kAlertReceived = "SSL - A fatal alert message was received from our peer";
const std::string kOffersRefused =
    "the server accepts nothing this client offers (TLS 1.2 with ECDHE or DHE key exchange, AES-GCM, "
    "ChaCha20-Poly1305 or AES-CBC, groups x25519, secp256r1, secp384r1, secp521r1 or brainpool, signatures RSA "
    "PKCS#1 v1.5 or ECDSA with SHA-2 (no RSA-PSS, no Ed25519))";

// Python TLS server: "serve" listens and echoes every connection; "proxy" forwards each
// connection to the plain server on the given port; "reverse" connects to the given port
// and plays the server there. Prints "PORT n" (its own port) first. Options (comma-
// separated, applied in this order): ciphers=LIST (":" between suites), dh=FILE,
// curve=NAME, min=/max=VERSION (1, 1.1, 1.2, 1.3), sni=FILE (appends the server name each
// client sent), trickle=SECONDS (the handshake's replies go out one byte at a time, for
// at most 20 s), garbage (a record of no known type follows the handshake), badmac[=TYPE]
// (a record that fails its check follows the handshake, its header saying TYPE, 23
// (application data) by default; then the peer leaves).
const char* const kPeerScript = R"PY(
import os, socket, ssl, sys, threading, time
mode, cert, key, port, client_ca = sys.argv[1:6]
opts = dict((o.split('=', 1) + [''])[:2] for o in sys.argv[6].split(',') if o) if len(sys.argv) > 6 else {}
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
if 'ciphers' in opts:
    ctx.set_ciphers(opts['ciphers'])
if 'dh' in opts:
    ctx.load_dh_params(opts['dh'])
if 'curve' in opts:
    ctx.set_ecdh_curve(opts['curve'])
versions = {'1': ssl.TLSVersion.TLSv1, '1.1': ssl.TLSVersion.TLSv1_1, '1.2': ssl.TLSVersion.TLSv1_2,
            '1.3': ssl.TLSVersion.TLSv1_3}
if 'min' in opts:
    ctx.minimum_version = versions[opts['min']]
if 'max' in opts:
    ctx.maximum_version = versions[opts['max']]
if 'sni' in opts:
    def note(sock, name, c):
        with open(opts['sni'], 'a') as f:
            f.write(repr(name) + '\n')
    ctx.sni_callback = note
ctx.load_cert_chain(cert, key)
if client_ca:
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(client_ca)
def trickle(raw, delay):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
    end = time.time() + 20
    try:
        while time.time() < end:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            data = outgoing.read()
            for i in range(len(data)):
                if time.time() > end:
                    break
                raw.sendall(data[i:i + 1])
                time.sleep(delay)
            d = raw.recv(65536)
            if not d:
                break
            incoming.write(d)
    except Exception:
        pass
    raw.close()
def echo(raw):
    if 'trickle' in opts:
        trickle(raw, float(opts['trickle']))
        return
    try:
        with ctx.wrap_socket(raw, server_side=True) as s:
            if 'garbage' in opts:
                os.write(s.fileno(), b'\x63\x03\x03\x00\x05hello')
                time.sleep(30)
            if 'badmac' in opts:
                kind = int(opts['badmac']) if opts['badmac'] else 23
                os.write(s.fileno(), bytes([kind]) + b'\x03\x03\x00\x30' + os.urandom(48))
                time.sleep(1)
                return
            while True:
                data = s.recv(65536)
                if not data:
                    break
                s.sendall(data)
    except Exception:
        pass
if mode == 'serve':
    ls = socket.socket()
    ls.bind(('127.0.0.1', 0))
    ls.listen(8)
    print('PORT', ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
elif mode == 'proxy':
    def pump(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except Exception:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except Exception:
                pass
    def forward(raw):
        try:
            s = ctx.wrap_socket(raw, server_side=True)
        except Exception:
            raw.close()
            return
        up = socket.create_connection(('127.0.0.1', int(port)))
        threading.Thread(target=pump, args=(up, s), daemon=True).start()
        pump(s, up)
    ls = socket.socket()
    ls.bind(('127.0.0.1', 0))
    ls.listen(8)
    print('PORT', ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=forward, args=(c,), daemon=True).start()
else:
    c = socket.create_connection(('127.0.0.1', int(port)))
    print('PORT', c.getsockname()[1], flush=True)
    echo(c)
)PY";

// The certificates of this run, made once for all tests.
struct Certificates {
    TempDir dir;
    bool ok = false;
    std::string path(const std::string& name) const { return dir.file(name); }
};
Certificates* certs = nullptr;

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool run(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Signs a certificate for `cn` with `extensions` by the CA `ca` (.pem and .key); the key
// is `key`; `signing` adds options of the signing step (such as the hash).
bool issue(const Certificates& c, const std::string& name, const std::string& cn, const std::string& key,
           const std::string& extensions, const std::string& ca = "ca", const std::string& signing = "")
{
    writeWholeFile(c.path(name + ".ext"), extensions);
    return run("openssl req -new -key " + c.path(key) + " -subj /CN=" + cn + " -out " + c.path(name + ".csr")) &&
           run("openssl x509 -req -in " + c.path(name + ".csr") + " -CA " + c.path(ca + ".pem") + " -CAkey " +
               c.path(ca + ".key") + " -CAcreateserial -days 2 " + signing + " -extfile " + c.path(name + ".ext") +
               " -out " + c.path(name + ".pem"));
}

// The same from "ca", valid from `start` to `end` (YYYYMMDDHHMMSSZ), through openssl ca,
// which takes explicit dates.
bool issueDated(const Certificates& c, const std::string& name, const std::string& start, const std::string& end)
{
    if (!fileExists(c.path("ca.cnf"))) {
        writeWholeFile(c.path("index.txt"), "");
        writeWholeFile(c.path("ca-serial"), "1000\n");
        writeWholeFile(c.path("ca.cnf"), "[ca]\ndefault_ca = test\n[test]\ndatabase = " + c.path("index.txt") +
                                             "\nnew_certs_dir = " + c.path("") + "\nserial = " + c.path("ca-serial") +
                                             "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                             "[any]\ncommonName = supplied\n");
    }
    writeWholeFile(c.path(name + ".ext"), "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return run("openssl req -new -key " + c.path("server.key") + " -subj /CN=" + name + " -out " +
               c.path(name + ".csr")) &&
           run("openssl ca -batch -notext -config " + c.path("ca.cnf") + " -cert " + c.path("ca.pem") + " -keyfile " +
               c.path("ca.key") + " -in " + c.path(name + ".csr") + " -out " + c.path(name + ".pem") +
               " -startdate " + start + " -enddate " + end + " -extfile " + c.path(name + ".ext"));
}

// Certificates for the refusals and the accepted variants: an intermediate CA, an ECDSA
// key, a weak key, a SHA-1 signature, a self-signed one, dates outside today, and a chain
// larger than one TLS record.
bool makeCertificateVariants(Certificates& c)
{
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n";
    std::string manyNames = "subjectAltName=DNS:big.example";
    for (int i = 0; i < 900; ++i)
        manyNames += ",DNS:host-" + std::to_string(i) + ".zkcl.example";
    if (!run("openssl genrsa -traditional -out " + c.path("inter.key") + " 2048") ||
        !run("openssl genrsa -traditional -out " + c.path("weak.key") + " 1024") ||
        !run("openssl ecparam -name prime256v1 -genkey -noout -out " + c.path("ecdsa.key")) ||
        !run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + c.path("dh2048.pem")) ||
        !run("openssl dhparam -dsaparam -out " + c.path("dh1024.pem") + " 1024") ||
        !run("openssl genpkey -algorithm ed25519 -out " + c.path("ed25519.key")) ||
        !run("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " + c.path("rsa-pss.key")))
        return false;
    if (!issue(c, "inter", "zkcl-intermediate-ca", "inter.key", ca) ||
        !issue(c, "via-inter", "zkcl-via-intermediate", "server.key", server, "inter") ||
        !issue(c, "ecdsa", "zkcl-ecdsa", "ecdsa.key", server) || !issue(c, "weak", "zkcl-weak", "weak.key", server) ||
        !issue(c, "sha1", "zkcl-sha1", "server.key", server, "ca", "-sha1") ||
        !issue(c, "big", "zkcl-big", "server.key", server + manyNames + "\n") ||
        !issue(c, "ed25519", "zkcl-ed25519", "ed25519.key", server) ||
        !issue(c, "rsa-pss", "zkcl-rsa-pss", "rsa-pss.key", server) ||
        !issue(c, "clients-only", "zkcl-clients-only", "server.key",
               "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n") ||
        !issueDated(c, "expired", "20200101000000Z", "20200201000000Z") ||
        !issueDated(c, "future", "20990101000000Z", "20990201000000Z") ||
        !run("openssl req -x509 -new -key " + c.path("server.key") + " -subj /CN=zkcl-self -days 2 -out " +
             c.path("self.pem")))
        return false;
    writeWholeFile(c.path("via-inter-chain.pem"), readWholeFile(c.path("via-inter.pem")) + readWholeFile(c.path("inter.pem")));
    return true;
}

bool makeCertificates(Certificates& c)
{
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // RSA keys in the traditional PEM form, which the TLS library reads.
    for (const char* key : {"ca.key", "other-ca.key", "server.key", "client.key"})
        if (!run("openssl genrsa -traditional -out " + c.path(key) + " 2048"))
            return false;
    if (!run("openssl req -x509 -new -key " + c.path("ca.key") + " -subj /CN=zkcl-test-ca -days 2 -out " +
             c.path("ca.pem")) ||
        !run("openssl req -x509 -new -key " + c.path("other-ca.key") + " -subj /CN=zkcl-other-ca -days 2 -out " +
             c.path("other-ca.pem")))
        return false;
    // "hub" names only the hub itself, as real hubs' certificates do; "foreign-hub" is the
    // same from a CA the client does not trust.
    if (!issue(c, "dns", "127.0.0.1", "server.key", server + "subjectAltName=DNS:localhost\n") ||
        !issue(c, "hub", "ZK0123456789", "server.key", server) ||
        !issue(c, "foreign-hub", "ZK0123456789", "server.key", server, "other-ca") ||
        !issue(c, "ip", "zkcl-ip", "server.key", server + "subjectAltName=IP:127.0.0.1,IP:::1\n") ||
        !issue(c, "elsewhere", "elsewhere.example", "server.key", server + "subjectAltName=DNS:elsewhere.example\n") ||
        !issue(c, "client", "zkcl-client", "client.key", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n"))
        return false;
    if (!run("openssl rsa -in " + c.path("client.key") + " -traditional -aes256 -passout pass:" + kKeyPassword +
             " -out " + c.path("client-enc.key")))
        return false;
    // The client's certificate and key travel in one file.
    writeWholeFile(c.path("client-plain.pem"), readWholeFile(c.path("client.pem")) + readWholeFile(c.path("client.key")));
    writeWholeFile(c.path("client-enc.pem"), readWholeFile(c.path("client.pem")) + readWholeFile(c.path("client-enc.key")));
    writeWholeFile(c.path("peer.py"), kPeerScript);
    return makeCertificateVariants(c);
}

// One python3 TLS server process, ended (by its own pid) with the scope.
class TlsPeer {
public:
    // `cert`.pem with `cert`.key when there is one, else server.key; `options` as the
    // script reads them.
    TlsPeer(const std::string& mode, const std::string& cert, int port = 0, const std::string& clientCa = "",
            const std::string& options = "")
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string portText = std::to_string(port);
        const std::string script = certs->path("peer.py");
        const std::string certPath = certs->path(cert + ".pem");
        const std::string keyPath = certs->path(fileExists(certs->path(cert + ".key")) ? cert + ".key" : "server.key");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), certPath.c_str(), keyPath.c_str(),
                  portText.c_str(), clientCa.c_str(), options.c_str(), nullptr);
            _exit(127);
        }
        ::close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof(line), f) && strncmp(line, "PORT ", 5) == 0)
            peerPort = atoi(line + 5);
        if (f)
            fclose(f);
    }
    ~TlsPeer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    int peerPort = 0;

private:
    pid_t pid = -1;
};

// Another TLS server program (openssl s_server, gnutls-serv) with `args`; its standard
// input is a pipe the test writes commands to, its output goes to `output`. Ended (by
// its own pid) with the scope.
class ToolPeer {
public:
    ToolPeer(const std::vector<std::string>& args, const std::string& output)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        input = in[1];
    }
    ~ToolPeer()
    {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool say(const std::string& text) { return write(input, text.data(), text.size()) == ssize_t(text.size()); }

private:
    pid_t pid = -1;
    int input = -1;
};

bool installed(const char* program)
{
    return run(std::string("command -v ") + program);
}

// True once something accepts TCP connections on 127.0.0.1:`port` (within 30 s).
bool listening(int port)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A logged-in connection: frames of any size are taken.
struct Owner : TransportOwner {
    Owner()
    {
        connectionId = 9;
        loggedIn = true;
    }
};

class TlsTransportTest : public AppFixture {
protected:
    static void SetUpTestSuite()
    {
        certs = new Certificates;
        certs->ok = makeCertificates(*certs);
    }
    static void TearDownTestSuite()
    {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(certs->ok) << "openssl could not make the test certificates";
        ClientKeyPasswordCache::instance().clear();
        useCa("ca.pem");
    }
    void TearDown() override
    {
        ClientKeyPasswordCache::instance().clear();
        AppFixture::TearDown();
    }
    void useCa(const std::string& file) { app.writeConfigString("/General/SSLCAFile", certs->path(file)); }
    void useClientCert(const wxString& setting) { app.writeConfigString("/General/SSLClientCert", setting); }
    // A peer with `options` ends the connection after the handshake; the failures this
    // client meets are put down to no renegotiation.
    void expectNoRenegotiationRefusal(const std::string& options);

    std::unique_ptr<TCPTransport> transport(const wxString& host, int port)
    {
        auto t = std::make_unique<TCPTransport>(-1, &app, host, port, true);
        t->setConnection(&owner);
        // The python peer's side of a handshake can take seconds on a busy machine.
        t->sslReadTimeoutMs = 30000;
        return t;
    }
    // Runs the connect on a worker thread while the main thread answers events, as the
    // connection's connect thread does.
    wxString connectPumping(TCPTransport& t)
    {
        auto result = std::async(std::launch::async, [&] { return t.connectSSL(); });
        EXPECT_TRUE(pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30));
        return result.get();
    }
    // A message of `payload` bytes sent and read back through the echoing server; the
    // read starts first, so the write must not wait for the blocked read.
    void expectRoundTrip(TCPTransport& t, uint32_t payload)
    {
        auto reader = std::async(std::launch::async, [&] { return t.readMsg(); });
        std::this_thread::sleep_for(20ms);  // let the reader block (not a correctness wait)
        MessagePtr sent(MessageHeader::allocate(MSG_BULK_INT_TRANSFER_ACK, payload));
        for (uint32_t i = 0; i < payload; ++i)
            sent.get()[MESSAGE_HEADER_SIZE + i] = uint8_t(i % 7 == 0 ? i : 'a');
        std::vector<uint8_t> copy(sent.get(), sent.get() + MESSAGE_HEADER_SIZE + payload);
        WorkBuffer frame;
        ASSERT_TRUE(t.sendMsg(sent.release(), frame));
        ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
        MessagePtr got(reader.get());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(got.get(), got.get() + copy.size()), copy);
    }

    LogCapture log;
    Owner owner;
};

TEST_F(TlsTransportTest, FramedMessagesRoundTripAndCloseEndsABlockedRead)
{
    TlsPeer peer("serve", "dns");
    ASSERT_NE(peer.peerPort, 0);
    auto t = transport("localhost", peer.peerPort);
    ASSERT_EQ(t->connectSSL(), "");
    EXPECT_TRUE(t->tlsReady());
    EXPECT_FALSE(t->isClosed());
    expectRoundTrip(*t, 10);
    expectRoundTrip(*t, 200000);  // compressed, and longer than one TLS record

    const wxString info = t->getPeerCertificateInfo();
    EXPECT_TRUE(info.Contains("CN=127.0.0.1")) << info;
    EXPECT_TRUE(info.Contains("CN=zkcl-test-ca")) << info;
    EXPECT_FALSE(info.Contains("\n"));

    auto reader = std::async(std::launch::async, [&] { return t->readMsg(); });
    std::this_thread::sleep_for(50ms);
    const auto closedAt = std::chrono::steady_clock::now();
    t->close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::milliseconds(t->sslReadTimeoutMs));
    EXPECT_TRUE(t->isClosed());
    t->releaseDescriptor();
    t->freeSSL();
    EXPECT_EQ(t->getPeerCertificateInfo(), "");
}

// The chain must verify against "/General/SSLCAFile"; the name in the certificate is not
// compared with the host dialled (hubs name themselves, not the address users dial).
TEST_F(TlsTransportTest, ServerChainIsVerifiedButNotItsName)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        const char* ca;
        bool accepted;
        const char* subject;  // named in the refusal
    };
    const Case cases[] = {
        {"dnsNameMatches", "dns", "localhost", "ca.pem", true, ""},
        {"otherCa", "dns", "localhost", "other-ca.pem", false, "CN=127.0.0.1"},
        {"dnsNameOfAnotherHost", "elsewhere", "localhost", "ca.pem", true, ""},
        {"addressInIpSubjectAltName", "ip", "127.0.0.1", "ca.pem", true, ""},
        {"addressOnlyAsCommonName", "dns", "127.0.0.1", "ca.pem", true, ""},
        {"addressNotInCertificate", "elsewhere", "127.0.0.1", "ca.pem", true, ""},
        {"hubCommonNameOnlyByName", "hub", "localhost", "ca.pem", true, ""},
        {"hubCommonNameOnlyByAddress", "hub", "127.0.0.1", "ca.pem", true, ""},
        {"hubFromAnotherCa", "foreign-hub", "localhost", "ca.pem", false, "CN=ZK0123456789"},
        {"hubFromAnotherCaByAddress", "foreign-hub", "127.0.0.1", "ca.pem", false, "CN=ZK0123456789"},
        {"hubWhenOnlyAnotherCaIsTrusted", "hub", "127.0.0.1", "other-ca.pem", false, "CN=ZK0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer("serve", c.cert);
        ASSERT_NE(peer.peerPort, 0);
        useCa(c.ca);
        auto t = transport(c.host, peer.peerPort);
        const wxString result = t->connectSSL();
        if (c.accepted) {
            EXPECT_EQ(result, "");
            expectRoundTrip(*t, 40);
        } else {
            EXPECT_EQ(result.utf8_string(), "Error -0x2700 during SSL handshake when connecting to " +
                                                std::string(c.host) + ":" + std::to_string(peer.peerPort) + ", " +
                                                kVerifyFailed + "; server certificate " + c.subject + ": " +
                                                kNotTrusted);
            EXPECT_FALSE(t->tlsReady());
            EXPECT_EQ(t->getLastSSLError(), -0x2700);
        }
        t->close();
        t->releaseDescriptor();
        t->freeSSL();
    }
}

// The client's key file and the CA file are read only through links of root or this
// user: another user's link to root's key (or to a CA of their choosing) is not read, and
// the log names it: each is opened by walking its path, not through whatever links it holds.
TEST_F(TlsTransportTest, SettingFilesAreNotReadThroughAnotherUsersLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root";
    TempDir d;
    const std::string key = d.file("key.pem"), ca = d.file("ca.pem");
    ASSERT_EQ(symlink(certs->path("client-plain.pem").c_str(), key.c_str()), 0);
    ASSERT_EQ(symlink(certs->path("ca.pem").c_str(), ca.c_str()), 0);
    const auto refused = [](const std::string& link) {
        return link + " is not read: " + link +
               " is a symbolic link of user 65534; only links of root or of this client's user (0) are followed";
    };
    app.writeConfigString("/General/SSLCAFile", wxString::FromUTF8(ca));
    useClientCert(wxString::FromUTF8(key));
    for (const bool keyForeign : {true, false}) {
        SCOPED_TRACE(keyForeign ? "the key file" : "the CA file");
        ASSERT_EQ(lchown(key.c_str(), keyForeign ? 65534 : 0, keyForeign ? 65534 : 0), 0);
        ASSERT_EQ(lchown(ca.c_str(), keyForeign ? 0 : 65534, keyForeign ? 0 : 65534), 0);
        LogCapture log;
        TCPTransport t(-1, &app, "hub", 17599, true);
        bool ok = true;
        const std::string failure = t.initSSL(ok).utf8_string();
        EXPECT_FALSE(ok);
        EXPECT_EQ(failure, keyForeign ? "Error -0x3e00 loading client certificate when connecting to hub:17599, PK - "
                                        "Read/write of file failed (" + refused(key) + ")"
                                      : "Error -0x3e00 loading CA certificate when connecting to hub:17599, PK - "
                                        "Read/write of file failed (" + refused(ca) +
                                            "). Double-check the setting /General/SSLCAFile");
        EXPECT_EQ(log.countContaining(" is not read: "), 0u) << "the failure text is the caller's to log";
    }
    ASSERT_EQ(lchown(ca.c_str(), 0, 0), 0);
    TCPTransport t(-1, &app, "hub", 17599, true);
    bool ok = false;
    EXPECT_EQ(t.initSSL(ok), "") << "root's own links";
    EXPECT_TRUE(ok);
}

// The CA file and the client certificate are read only from a regular file within the
// bound: a FIFO without a writer, a socket or a device is refused at once and a file past
// 4 MiB before it is read, each with the reason in the log; nothing waits or fills memory.
TEST_F(TlsTransportTest, SettingFilesOfOtherKindsOrTooLargeAreRefusedAtOnce)
{
    TempDir d;
    const std::string fifo = d.file("fifo"), large = d.file("large.pem"), sock = d.file("sock");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        UniqueFd fd(open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(ftruncate(fd.get(), off_t(128) << 20), 0);
    }
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto caFailure = [](const std::string& unread) {
        return "Error -0x3e00 loading CA certificate when connecting to hub:17599, PK - Read/write of file failed (" +
               unread + "). Double-check the setting /General/SSLCAFile";
    };
    const auto certFailure = [](const std::string& unread) {
        return "Error -0x3e00 loading client certificate when connecting to hub:17599, PK - Read/write of file "
               "failed (" +
               unread + ")";
    };
    struct Case {
        bool clientCert;
        std::string path;
        std::string why;
    } cases[] = {
        {false, fifo, "it is a FIFO, not a regular file"},
        {false, large, "it is 134217728 bytes, more than the 4 MiB allowed"},
        {false, sock, "it is a socket, not a regular file"},
        {false, "/dev/zero", "it is a device, not a regular file"},
        {true, fifo, "it is a FIFO, not a regular file"},
        {true, large, "it is 134217728 bytes, more than the 4 MiB allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.clientCert ? "SSLClientCert " : "SSLCAFile ") + c.path);
        app.writeConfigString("/General/SSLCAFile", wxString::FromUTF8(c.clientCert ? certs->path("ca.pem") : c.path));
        useClientCert(c.clientCert ? wxString::FromUTF8(c.path) : wxString());
        LogCapture log;
        TCPTransport t(-1, &app, "hub", 17599, true);
        bool ok = true;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string unread = c.path + " is not read: " + c.why;
        EXPECT_EQ(t.initSSL(ok).utf8_string(), c.clientCert ? certFailure(unread) : caFailure(unread));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_FALSE(ok);
    }
}

// A reverse peer's set-ups log the lines they repeat through the peers' throttle: one line
// at once, the rest counted, however often the peer connects (an unreadable CA file, the
// client certificate chosen).
TEST_F(TlsTransportTest, LinesAReversePeersSetUpsRepeatAreThrottled)
{
    const std::string missing = certs->path("missing.pem");
    const struct Row {
        const char* name;
        std::string ca;
        std::string clientCert;
        std::string line;
    } rows[] = {
        {"CA file missing", missing, "", missing + " is not read: No such file or directory"},
        {"client certificate chosen", certs->path("ca.pem"), missing, "Using ClientSSLCert at " + missing},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        app.writeConfigString("/General/SSLCAFile", wxString::FromUTF8(r.ca));
        app.writeConfigString("/General/SSLClientCert", wxString::FromUTF8(r.clientCert));
        LogCapture log;
        for (int i = 0; i < 20; ++i) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            UniqueFd peerEnd(pair[1]);
            TCPTransport t(pair[0], &app, "198.18.0.7", 17599, true);
            EXPECT_FALSE(t.tlsReady());
            t.close();
            t.releaseDescriptor();
        }
        EXPECT_EQ(log.countContaining(r.line), 1u);
    }
}

TEST_F(TlsTransportTest, SetUpErrorsNameTheSetting)
{
    struct Case {
        const char* name;
        std::string ca;
        std::string clientCert;
        std::string text;
        // A setting the user must fix is logged as a warning, other failures as messages.
        wxLogLevel level;
    };
    const std::string missing = certs->path("missing.pem");
    const Case cases[] = {
        {"noCaFile", "", "",
         "No CA file for the TLS connection to hub:17599: set /General/SSLCAFile in the configuration file to the CA "
         "certificates the servers are checked against",
         wxLOG_Warning},
        {"caFileMissing", missing, "",
         "Error -0x3e00 loading CA certificate when connecting to hub:17599, PK - Read/write of file failed (" +
             missing + " is not read: No such file or directory). Double-check the setting /General/SSLCAFile",
         wxLOG_Warning},
        {"noPathForThisServer", certs->path("ca.pem"), "x10.0.0.5:17599|b.pem",
         "Invalid SSLClientCert path x10.0.0.5:17599|b.pem", wxLOG_Message},
        {"clientCertMissing", certs->path("ca.pem"), missing,
         "Error -0x3e00 loading client certificate when connecting to hub:17599, PK - Read/write of file failed (" +
             missing + " is not read: No such file or directory)",
         wxLOG_Warning},
        {"keyMissingFromFile", certs->path("ca.pem"), certs->path("ca.pem"),
         "Error -0x3d00 loading client certificate privatekey (" + certs->path("ca.pem") +
             ") connecting to hub:17599, PK - Invalid key tag or value",
         wxLOG_Message},
        // The key is loaded before the CA setting is looked at.
        {"clientCertThenNoCa", "", certs->path("client-plain.pem"),
         "No CA file for the TLS connection to hub:17599: set /General/SSLCAFile in the configuration file to the CA "
         "certificates the servers are checked against",
         wxLOG_Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.writeConfigString("/General/SSLCAFile", wxString::FromUTF8(c.ca));
        useClientCert(wxString::FromUTF8(c.clientCert));
        TCPTransport t(-1, &app, "hub", 17599, true);
        bool ok = true;
        EXPECT_EQ(t.initSSL(ok).utf8_string(), c.text);
        EXPECT_FALSE(ok);
        EXPECT_EQ(t.connectFailureLevel(), c.level);
        EXPECT_EQ(t.connectSSL().utf8_string(), c.text);
        EXPECT_EQ(t.connectFailureLevel(), c.level);
    }
}

TEST_F(TlsTransportTest, ClientCertificateChoiceByHostAndPort)
{
    struct Case {
        const char* setting;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"a.pem", "10.0.0.5", 17601, "a.pem"},
        {"10.0.0.5:17601|b.pem,a.pem", "10.0.0.5", 17601, "b.pem"},
        {"10.0.0.5:17601|b.pem,a.pem", "10.0.0.5", 17602, "a.pem"},
        {"10.0.0.5:17601|b.pem,a.pem", "10.0.0.6", 17601, "a.pem"},
        {"a.pem,c.pem,10.0.0.5:17601|b.pem", "10.0.0.5", 17601, "b.pem"},
        {"a.pem,c.pem", "hub", 1, "a.pem"},
        {"x10.0.0.5:17601|b.pem", "10.0.0.5", 17601, ""},
        {"x10.0.0.5:17601|b.pem,10.0.0.5:17601|d.pem", "10.0.0.5", 17601, "d.pem"},
        {"hub:1|b.pem,hub:2|c.pem", "hub", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TCPTransport t(-1, &app, c.host, c.port, true);
        EXPECT_EQ(t.selectAppropriateSSLClientCert(c.setting), c.path);
    }
}

// Answers each password question with the next text of `answers`.
class PasswordAnswerer {
public:
    explicit PasswordAnswerer(std::vector<wxString> a) : answers(std::move(a))
    {
        wxTheApp->Bind(wxEVT_THREAD, &PasswordAnswerer::onQuestion, this, EVT_SYNCHRONOUS_GET_PASSWORD);
    }
    ~PasswordAnswerer()
    {
        wxTheApp->Unbind(wxEVT_THREAD, &PasswordAnswerer::onQuestion, this, EVT_SYNCHRONOUS_GET_PASSWORD);
    }
    int questions = 0;
    wxString lastPrompt;

private:
    void onQuestion(wxThreadEvent& ev)
    {
        GetPasswordPayload q;
        ASSERT_TRUE(EventBus::payload(ev, q));
        lastPrompt = q.prompt;
        PasswordRendezvous::answer(q, size_t(questions) < answers.size() ? answers[size_t(questions)] : wxString());
        ++questions;
    }
    std::vector<wxString> answers;
};

TEST_F(TlsTransportTest, ServerRequiresAClientCertificate)
{
    TlsPeer peer("serve", "dns", 0, certs->path("ca.pem"));
    ASSERT_NE(peer.peerPort, 0);
    {
        SCOPED_TRACE("none configured");
        auto t = transport("localhost", peer.peerPort);
        const wxString result = t->connectSSL();
        EXPECT_TRUE(result.StartsWith("Error -0x")) << result;
        EXPECT_TRUE(result.Contains(" during SSL handshake when connecting to localhost:")) << result;
        // The server's alert, or its reset when it comes before the alert is read.
        EXPECT_TRUE(result.Contains("the server wants a client certificate: name one in /General/SSLClientCert"))
            << result;
    }
    {
        SCOPED_TRACE("key without password");
        useClientCert(wxString::FromUTF8(certs->path("client-plain.pem")));
        auto t = transport("localhost", peer.peerPort);
        ASSERT_EQ(t->connectSSL(), "");
        expectRoundTrip(*t, 64);
        std::string cached;
        EXPECT_FALSE(ClientKeyPasswordCache::instance().find(wxString::FromUTF8(certs->path("client-plain.pem")), cached));
    }
    const wxString encrypted = wxString::FromUTF8(certs->path("client-enc.pem"));
    {
        SCOPED_TRACE("password asked, wrong first");
        useClientCert(encrypted);
        PasswordAnswerer answerer({"wrong", kKeyPassword});
        auto t = transport("localhost", peer.peerPort);
        ASSERT_EQ(connectPumping(*t), "");
        expectRoundTrip(*t, 64);
        EXPECT_EQ(answerer.questions, 2);
        EXPECT_EQ(answerer.lastPrompt, "Enter the SSL certificate password:");
        // The tries on the way are not logged.
        for (const LogCapture::Line& line : log.lines())
            EXPECT_EQ(line.text.find("assword"), std::string::npos) << line.text;
    }
    {
        SCOPED_TRACE("cached password, no question");
        PasswordAnswerer answerer({});
        auto t = transport("localhost", peer.peerPort);
        ASSERT_EQ(connectPumping(*t), "");
        EXPECT_EQ(answerer.questions, 0);
    }
    for (const LogCapture::Line& line : log.lines())
        EXPECT_EQ(line.text.find(kKeyPassword), std::string::npos) << line.text;
}

TEST_F(TlsTransportTest, ConsoleCannotAnswerAKeyPassword)
{
    const wxString encrypted = wxString::FromUTF8(certs->path("client-enc.pem"));
    useClientCert(encrypted);
    wxTheApp->Bind(wxEVT_THREAD, &LocalApplication::handleSynchronousGetPassword, &app, EVT_SYNCHRONOUS_GET_PASSWORD);
    TCPTransport t(-1, &app, "hub", 17599, true);
    bool ok = true;
    auto result = std::async(std::launch::async, [&] { return t.initSSL(ok); });
    EXPECT_TRUE(pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30));
    wxTheApp->Unbind(wxEVT_THREAD, &LocalApplication::handleSynchronousGetPassword, &app, EVT_SYNCHRONOUS_GET_PASSWORD);
    EXPECT_EQ(result.get(), "Error, password required for certificate " + encrypted + ", but none provided");
    EXPECT_FALSE(ok);
    // The returned failure is the one line: nothing about the tries or the questions.
    for (const LogCapture::Line& line : log.lines()) {
        EXPECT_EQ(line.text.find("assword"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("GUI"), std::string::npos) << line.text;
    }
}

TEST_F(TlsTransportTest, AQuestionIsAbandonedWhenTheTransportCloses)
{
    useClientCert(wxString::FromUTF8(certs->path("client-enc.pem")));
    TCPTransport t(-1, &app, "hub", 17599, true);
    bool ok = true;
    // Nobody answers: the main thread is busy (as when it joins the connect thread).
    auto result = std::async(std::launch::async, [&] { return t.initSSL(ok); });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    t.close();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ok);
    // The stale question is answered later without touching the asker's objects.
    PasswordAnswerer answerer({"late"});
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(answerer.questions, 1);
}

TEST_F(TlsTransportTest, SilentServerFailsTheHandshakeAtTheReadTimeout)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    auto t = transport("127.0.0.1", port);
    t->sslReadTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t->connectSSL(), wxString::Format("Error -0x6800 during SSL handshake when connecting to 127.0.0.1:%d, "
                                                "SSL - The operation timed out; the server sent nothing within 300 ms",
                                                port));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ::close(listener);
}

// A server-opened socket: the test listens, the python peer connects and plays the TLS
// server on it, and the transport's constructor runs the client side.
int acceptReverse(const std::string& cert, std::unique_ptr<TlsPeer>& peer, const std::string& options = "")
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    peer = std::make_unique<TlsPeer>("reverse", cert, ntohs(a.sin_port), "", options);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return s;
}

// The host of a reverse connection is only the peer's source address: a hub's own name
// in its certificate is enough.
TEST_F(TlsTransportTest, SocketOpenedByTheServerIsSetUpInTheConstructor)
{
    for (const char* cert : {"ip", "hub"}) {
        SCOPED_TRACE(cert);
        std::unique_ptr<TlsPeer> peer;
        int s = acceptReverse(cert, peer);
        ASSERT_GE(s, 0);
        TCPTransport t(s, &app, "127.0.0.1", peer->peerPort, true);
        t.setConnection(&owner);
        ASSERT_TRUE(t.tlsReady());
        EXPECT_FALSE(t.isClosed());
        expectRoundTrip(t, 500);
        EXPECT_FALSE(t.getPeerAddressString().empty());
        t.close();
        t.releaseDescriptor();
        EXPECT_EQ(t.getFd(), -1);
        t.freeSSL();
    }
}

TEST_F(TlsTransportTest, RefusedServerOpenedSocketIsLoggedAndHandedOnClosed)
{
    struct Case {
        const char* cert;
        const char* ca;
        const char* subject;
    };
    bool first = true;
    for (const Case& c : {Case{"ip", "other-ca.pem", "CN=zkcl-ip"}, Case{"foreign-hub", "ca.pem", "CN=ZK0123456789"}}) {
        SCOPED_TRACE(c.cert);
        useCa(c.ca);
        std::unique_ptr<TlsPeer> peer;
        int s = acceptReverse(c.cert, peer);
        ASSERT_GE(s, 0);
        const size_t linesBefore = log.count();
        TCPTransport t(s, &app, "127.0.0.1", peer->peerPort, true);
        t.setConnection(&owner);
        EXPECT_FALSE(t.tlsReady());
        // The second failure of the same peer address within the interval is only counted.
        if (first)
            EXPECT_TRUE(log.has(wxLOG_Message, "Reverse SSL Error -0x2700 during SSL handshake when connecting to "
                                               "127.0.0.1:" + std::to_string(peer->peerPort) + ", " + kVerifyFailed +
                                               "; server certificate " + c.subject + ": " + kNotTrusted));
        else
            EXPECT_EQ(log.count(), linesBefore);
        first = false;
        // The stream fails at once rather than carrying plain data.
        EXPECT_EQ(t.readMsg(), nullptr);
        WorkBuffer frame;
        MessagePtr m(MessageHeader::allocate(MSG_PING, 0));
        EXPECT_FALSE(t.sendMsg(m.get(), frame));
    }
}

// A connection on a server-opened socket whose TLS set-up failed ends at once: the set-up
// line is its only line (no send failure, no "lost").
TEST_F(TlsTransportTest, AFailedServerOpenedSocketGivesOneLine)
{
    std::unique_ptr<TlsPeer> peer;
    int s = acceptReverse("foreign-hub", peer);
    ASSERT_GE(s, 0);
    StateRecorder states;
    const uint16_t id = 13;
    const size_t before = log.count();
    auto* conn = new Connection(new TCPTransport(s, &app, "127.0.0.1", peer->peerPort, true), id, "127.0.0.1", &app,
                                nullptr);
    ASSERT_TRUE(pumpUntil([&] { return states.seen(id, 8); }, 20));
    EXPECT_TRUE(states.last(id)->error);
    EXPECT_EQ(states.statesOf(id), (std::vector<int>{8}));
    delete conn;
    std::vector<std::string> lines;
    for (size_t i = before; i < log.lines().size(); ++i)
        lines.push_back(log.lines()[i].text);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Reverse SSL Error -0x2700 during SSL handshake when connecting to 127.0.0.1:" +
                            std::to_string(peer->peerPort) + ", " + kVerifyFailed +
                            "; server certificate CN=ZK0123456789: " + kNotTrusted);
}

// A whole connection to the hub simulator through a TLS front: hello handled, then
// closed; and one refused for its chain, which ends with the error flag.
TEST_F(TlsTransportTest, ConnectionToTheHubOverTls)
{
    HubSim hub;
    if (!hub.start())
        GTEST_SKIP() << "hubsim not built";
    TlsPeer proxy("proxy", "dns", hub.port);
    ASSERT_NE(proxy.peerPort, 0);
    StateRecorder states;
    const uint16_t id = 11;
    auto* conn = new Connection(new TCPTransport(-1, &app, "localhost", proxy.peerPort, true), id, "tls-hub", &app,
                                nullptr);
    ASSERT_TRUE(pumpUntil([&] { return states.seen(id, 3); }));
    EXPECT_TRUE(states.last(id)->secure);
    EXPECT_TRUE(conn->transport->getPeerCertificateInfo().Contains("CN=127.0.0.1"));
    EventBus::postInt(EVT_CLOSE_CONNECTION, id);
    ASSERT_TRUE(pumpUntil([&] { return states.seen(id, 8); }));
    delete conn;
    EXPECT_FALSE(states.last(id)->error);
    EXPECT_EQ(states.statesOf(id), (std::vector<int>{4, 1, 3, 8}));

    useCa("other-ca.pem");
    const uint16_t refused = 12;
    conn = new Connection(new TCPTransport(-1, &app, "localhost", proxy.peerPort, true), refused, "tls-hub", &app,
                          nullptr);
    ASSERT_TRUE(pumpUntil([&] { return states.seen(refused, 8); }, 20));
    EXPECT_TRUE(states.last(refused)->error);
    EXPECT_TRUE(log.has(wxLOG_Message, "Error -0x2700 during SSL handshake when connecting to localhost:" +
                                           std::to_string(proxy.peerPort) + ", " + kVerifyFailed +
                                           "; server certificate CN=127.0.0.1: " + kNotTrusted));
    delete conn;
}

// The policy: TLS 1.2, forward-secret key exchanges, groups of 256 bits and more, DHE of
// 2048 bits and more. Servers within it log in, with RSA or ECDSA keys and through an
// intermediate CA.
TEST_F(TlsTransportTest, ServersWithinThePolicyLogIn)
{
    struct Case {
        const char* name;
        const char* cert;
        std::string options;
    };
    const Case cases[] = {
        // OpenSSL's first group is x25519 (python cannot name it alone).
        {"serverThatAlsoSpeaksTls13", "dns", ""},
        {"tls12Only", "dns", "max=1.2"},
        {"ecdsaKey", "ecdsa", "max=1.2"},
        {"intermediateCa", "via-inter-chain", ""},
        {"secp256r1", "ecdsa", "curve=prime256v1"},
        {"secp384r1", "dns", "curve=secp384r1"},
        {"secp521r1", "dns", "curve=secp521r1"},
        {"dhe2048", "dns", "max=1.2,ciphers=DHE-RSA-AES256-GCM-SHA384,dh=" + certs->path("dh2048.pem")},
        {"chacha20", "ecdsa", "max=1.2,ciphers=ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ecdheWithCbc", "dns", "max=1.2,ciphers=ECDHE-RSA-AES128-SHA256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer("serve", c.cert, 0, "", c.options);
        ASSERT_NE(peer.peerPort, 0);
        auto t = transport("localhost", peer.peerPort);
        ASSERT_EQ(t->connectSSL(), "");
        expectRoundTrip(*t, 40);
        t->close();
    }
}

// Servers that can offer only what the policy refuses fail with a line that says why.
TEST_F(TlsTransportTest, ServersOutsideThePolicyAreRefusedWithTheReason)
{
    struct Case {
        const char* name;
        std::string options;
        std::string failure;  // after "Error -0x...: during SSL handshake when connecting to host:port, "
    };
    const std::string noShare = kAlertReceived + "; the server sent the alert handshake_failure: " + kOffersRefused;
    // An older server finds no suite of its versions among those offered.
    const Case cases[] = {
        {"tls10Only", "min=1,max=1,ciphers=DEFAULT:@SECLEVEL=0", "-0x7780 " + noShare},
        {"tls11Only", "min=1.1,max=1.1,ciphers=DEFAULT:@SECLEVEL=0", "-0x7780 " + noShare},
        {"tls13Only", "min=1.3",
         "-0x7780 " + kAlertReceived +
             "; the server sent the alert protocol_version: the server needs a TLS version this client does not "
             "speak (it speaks TLS 1.2 only)"},
        {"staticRsaOnly", "max=1.2,ciphers=AES128-SHA:AES128-GCM-SHA256:AES256-SHA256", "-0x7780 " + noShare},
        {"ecdheOnP192", "max=1.2,ciphers=ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0,curve=prime192v1", "-0x7780 " + noShare},
        {"ecdheOnP224", "max=1.2,ciphers=ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0,curve=secp224r1", "-0x7780 " + noShare},
        {"dhe1024", "max=1.2,ciphers=DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0,dh=" + certs->path("dh1024.pem"),
         "-0x7b00 SSL - Processing of the ServerKeyExchange handshake message failed; the server's DHE group has "
         "1024 bits; this client needs at least 2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer("serve", "dns", 0, "", c.options);
        ASSERT_NE(peer.peerPort, 0);
        auto t = transport("127.0.0.1", peer.peerPort);
        const std::string result = t->connectSSL().utf8_string();
        const std::string code = c.failure.substr(0, c.failure.find(' '));
        EXPECT_EQ(result, "Error " + code + " during SSL handshake when connecting to 127.0.0.1:" +
                              std::to_string(peer.peerPort) + ", " + c.failure.substr(code.size() + 1));
        EXPECT_FALSE(t->tlsReady());
    }
}

// A refused certificate is named with its flags in words.
TEST_F(TlsTransportTest, VerificationFailuresSayWhy)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* ca;
        std::string reason;
    };
    const Case cases[] = {
        {"expired", "expired", "ca.pem", "server certificate CN=expired: expired"},
        {"notYetValid", "future", "ca.pem", "server certificate CN=future: not yet valid"},
        {"anotherCa", "dns", "other-ca.pem", "server certificate CN=127.0.0.1: " + kNotTrusted},
        {"selfSigned", "self", "ca.pem", "server certificate CN=zkcl-self: " + kNotTrusted},
        {"intermediateNotSent", "via-inter", "ca.pem", "server certificate CN=zkcl-via-intermediate: " + kNotTrusted},
        {"rsa1024", "weak", "ca.pem",
         "server certificate CN=zkcl-weak: key too weak (RSA below 2048 bits, or an elliptic curve this client does "
         "not accept)"},
        {"sha1Signature", "sha1", "ca.pem",
         "server certificate CN=zkcl-sha1: bad signature hash (signed with a hash this client does not accept, such "
         "as SHA-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old server library itself refuses weak keys and SHA-1 below level 0.
        TlsPeer peer("serve", c.cert, 0, "", "ciphers=DEFAULT:@SECLEVEL=0");
        ASSERT_NE(peer.peerPort, 0);
        useCa(c.ca);
        auto t = transport("127.0.0.1", peer.peerPort);
        EXPECT_EQ(t->connectSSL().utf8_string(), "Error -0x2700 during SSL handshake when connecting to 127.0.0.1:" +
                                                     std::to_string(peer.peerPort) + ", " + kVerifyFailed + "; " +
                                                     c.reason);
    }
}

// Certificates the client cannot take from a server: keys of signature algorithms it does
// not offer (the server finds nothing to sign with), and one issued for clients only.
TEST_F(TlsTransportTest, ServerCertificatesThisClientCannotUseAreNamed)
{
    struct Case {
        const char* cert;
        std::string failure;
    };
    const std::string noShare = "-0x7780 " + kAlertReceived + "; the server sent the alert handshake_failure: " +
                                kOffersRefused;
    const Case cases[] = {
        {"ed25519", noShare},
        {"rsa-pss", noShare},
        {"clients-only", "-0x7a00 SSL - Processing of the Certificate handshake message failed; server certificate "
                         "CN=zkcl-clients-only: not issued for a TLS server (key usage)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        TlsPeer peer("serve", c.cert);
        ASSERT_NE(peer.peerPort, 0);
        auto t = transport("127.0.0.1", peer.peerPort);
        const std::string code = c.failure.substr(0, c.failure.find(' '));
        EXPECT_EQ(t->connectSSL().utf8_string(), "Error " + code + " during SSL handshake when connecting to 127.0.0.1:" +
                                                     std::to_string(peer.peerPort) + ", " +
                                                     c.failure.substr(code.size() + 1));
    }
}

std::vector<std::string> linesOf(LogCapture& log)
{
    std::vector<std::string> texts;
    for (const LogCapture::Line& l : log.lines())
        texts.push_back(l.text);
    return texts;
}

// The first line an openssl s_server writes that starts with `prefix`, "" when none
// comes within 30 s.
std::string waitForLine(const std::string& file, const std::string& prefix)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = readWholeFile(file);
        const size_t at = text.find(prefix);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return text.substr(at, text.find('\n', at) - at);
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

// A server that asks to renegotiate a finished handshake is refused (renegotiation stays
// off) and ends the connection with an alert: the line says it asked, not that the
// handshake failed.
TEST_F(TlsTransportTest, AServerAskingToRenegotiateIsNamed)
{
    if (!installed("openssl"))
        GTEST_SKIP() << "openssl not installed";
    const std::string out = certs->path("s_server.out");
    ToolPeer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_2", "-cert", certs->path("dns.pem"),
                     "-key", certs->path("server.key")},
                    out);
    const std::string accept = waitForLine(out, "ACCEPT 127.0.0.1:");
    ASSERT_FALSE(accept.empty()) << readWholeFile(out);
    const int port = atoi(accept.c_str() + strlen("ACCEPT 127.0.0.1:"));
    auto t = transport("127.0.0.1", port);
    ASSERT_EQ(t->connectSSL(), "");
    ASSERT_TRUE(server.say("r\n"));
    EXPECT_EQ(t->readMsg(), nullptr);
    EXPECT_TRUE(log.has(wxLOG_Message, "Connection 9 receiving msg size didnt complete due to error -30592, " +
                                           kAlertReceived +
                                           "; the server sent the alert handshake_failure: the server asked to "
                                           "renegotiate the session and this client does not renegotiate"))
        << ::testing::PrintToString(linesOf(log)) << readWholeFile(out);
}

// gnutls-serv requiring a client certificate answers one that is missing with alerts
// that reach the client in either order: every run names the certificate.
TEST_F(TlsTransportTest, AGnuTlsServerWantingACertificateIsNamedEveryTime)
{
    if (!installed("gnutls-serv"))
        GTEST_SKIP() << "gnutls-serv not installed (scripts/deps installs it)";
    const int port = unusedPort();
    ToolPeer server({"gnutls-serv", "-p", std::to_string(port), "--echo", "--x509certfile", certs->path("dns.pem"),
                     "--x509keyfile", certs->path("server.key"), "-r", "--x509cafile", certs->path("ca.pem")},
                    certs->path("gnutls-serv.out"));
    ASSERT_TRUE(listening(port)) << readWholeFile(certs->path("gnutls-serv.out"));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        auto t = transport("127.0.0.1", port);
        const wxString result = t->connectSSL();
        EXPECT_TRUE(result.EndsWith("the server wants a client certificate: name one in /General/SSLClientCert"))
            << result;
    }
}

TEST_F(TlsTransportTest, AChainLargerThanARecordIsNamed)
{
    TlsPeer peer("serve", "big");
    ASSERT_NE(peer.peerPort, 0);
    auto t = transport("127.0.0.1", peer.peerPort);
    const wxString result = t->connectSSL();
    EXPECT_TRUE(result.StartsWith(wxString::Format("Error -0x7080 during SSL handshake when connecting to "
                                                   "127.0.0.1:%d, SSL - The requested feature is not available; "
                                                   "the server's certificate chain (",
                                                   peer.peerPort)))
        << result;
    EXPECT_TRUE(result.EndsWith(" bytes) is larger than the 16384 bytes this client accepts")) << result;
}

// After the handshake a failed read names the library's reason, not errno's.
TEST_F(TlsTransportTest, ABrokenRecordAfterTheHandshakeIsNamed)
{
    TlsPeer peer("serve", "dns", 0, "", "garbage");
    ASSERT_NE(peer.peerPort, 0);
    auto t = transport("localhost", peer.peerPort);
    ASSERT_EQ(t->connectSSL(), "");
    EXPECT_EQ(t->readMsg(), nullptr);
    EXPECT_TRUE(log.has(wxLOG_Message, "Connection 9 receiving msg size didnt complete due to error -29184, SSL - An "
                                       "invalid SSL record was received"));
}

// The alert this client sends for a record that fails its check is no refusal of a
// renegotiation, whatever type the record's header says: a later failure is not put
// down to one.
TEST_F(TlsTransportTest, AnAlertOfAnotherKindIsNoRenegotiationRefusal)
{
    for (const char* type : {"23", "22"}) {
        SCOPED_TRACE(type);
        expectNoRenegotiationRefusal(std::string("badmac=") + type);
    }
}

void TlsTransportTest::expectNoRenegotiationRefusal(const std::string& options)
{
    TlsPeer peer("serve", "dns", 0, "", options);
    ASSERT_NE(peer.peerPort, 0);
    auto t = transport("localhost", peer.peerPort);
    ASSERT_EQ(t->connectSSL(), "");
    EXPECT_EQ(t->readMsg(), nullptr);
    EXPECT_EQ(t->getLastSSLError(), MBEDTLS_ERR_SSL_INVALID_MAC);
    // The peer has gone: a write fails once its reset is back.
    const uint8_t bytes[16] = {};
    int r = 0;
    for (int i = 0; i < 200 && r >= 0; ++i) {
        r = t->sslWrite(bytes, sizeof bytes);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(r, 0);
    const wxString text = t->getLastSSLErrorText();
    EXPECT_EQ(text.Find("renegotiate"), wxNOT_FOUND) << text;
}

// Hubs name themselves; the host dialled is not sent as the server name either.
TEST_F(TlsTransportTest, NoServerNameIsSent)
{
    const std::string seen = certs->path("sni-seen");
    TlsPeer peer("serve", "dns", 0, "", "sni=" + seen);
    ASSERT_NE(peer.peerPort, 0);
    auto t = transport("localhost", peer.peerPort);
    ASSERT_EQ(t->connectSSL(), "");
    expectRoundTrip(*t, 10);
    EXPECT_EQ(readWholeFile(seen), "None\n");
}

// A TLS transport on a socket a server opened, set up after the test has chosen its
// deadline (the constructor would run the set-up at once with the default one).
class ServerOpenedTransport : public TCPTransport {
public:
    ServerOpenedTransport(int s, LocalApplication* app, int port) : TCPTransport(-1, app, "127.0.0.1", port, true)
    {
        fd.store(s);
    }
};

// A server that sends its handshake one byte at a time is given up at the handshake's
// deadline, whether dialled or on a socket it opened.
TEST_F(TlsTransportTest, TheWholeHandshakeHasOneDeadline)
{
    const uint32_t deadlineMs = 1500;
    {
        SCOPED_TRACE("dialled");
        TlsPeer peer("serve", "dns", 0, "", "trickle=0.05");
        ASSERT_NE(peer.peerPort, 0);
        auto t = transport("127.0.0.1", peer.peerPort);
        t->sslReadTimeoutMs = 5000;
        t->handshakeTimeoutMs = deadlineMs;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(t->connectSSL(), wxString::Format("Error -0x6800 during SSL handshake when connecting to "
                                                    "127.0.0.1:%d, SSL - The operation timed out; the handshake did "
                                                    "not finish within 1500 ms",
                                                    peer.peerPort));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(deadlineMs));
        EXPECT_LT(took, 10s);
    }
    {
        SCOPED_TRACE("opened by the server");
        std::unique_ptr<TlsPeer> peer;
        int s = acceptReverse("dns", peer, "trickle=0.05");
        ASSERT_GE(s, 0);
        ServerOpenedTransport t(s, &app, peer->peerPort);
        t.setConnection(&owner);
        t.handshakeTimeoutMs = deadlineMs;
        const auto start = std::chrono::steady_clock::now();
        t.setupPassedInSecureSocket();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(t.tlsReady());
        EXPECT_TRUE(log.has(wxLOG_Message, "Reverse SSL Error -0x6800 during SSL handshake when connecting to "
                                           "127.0.0.1:" +
                                               std::to_string(peer->peerPort) +
                                               ", SSL - The operation timed out; the handshake did not finish "
                                               "within 1500 ms"));
        EXPECT_GE(took, std::chrono::milliseconds(deadlineMs));
        EXPECT_LT(took, 10s);
        t.close();
        t.releaseDescriptor();
    }
}

TEST(TlsTransport, PlainTransportHasNoCertificateText)
{
    TCPTransport t(-1, nullptr, "hub", 17602, false);
    EXPECT_EQ(t.getPeerCertificateInfo(), "");
    t.freeSSL();
}

}  // namespace
