// Both clients against nginx from Debian: static files that look like CGI answers over HTTP, and
// HTTPS servers offering only TLS 1.2 and 1.3, or only TLS 1.0, with a certificate made by the
// openssl tool.
#include "http_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

namespace {

// Each test is skipped when no executable exists at this path.
const char* const kNginx = "/usr/sbin/nginx";

// The RawServer binds a free loopback port and releases it on return, so nginx can listen there.
unsigned short FreePort() {
    RawServer s([](int) {});
    return s.port();
}

// A successful connect shows that something listens on the port; used while waiting for nginx to
// start.
bool Accepts(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Nginx : public testing::Test {
protected:
    // Builds the directory tree, answer files, certificate and config, then forks nginx. Each
    // failure only sets skip_, so SetUp skips every test instead of failing them.
    static void SetUpTestSuite() {
        if (access(kNginx, X_OK) != 0) {
            skip_ = "nginx is not installed";
            return;
        }
        char templ[] = "/tmp/kestrova-nginx-XXXXXX";
        if (!mkdtemp(templ)) {
            skip_ = "no temp dir";
            return;
        }
        dir_ = templ;
        chmod(dir_.c_str(), 0755);
        std::string www = dir_ + "/www";
        mkdir(www.c_str(), 0755);
        mkdir((www + "/answers").c_str(), 0755);
        for (const char* cmd : {"getSWFlag", "getDevInfo"}) {
            // The answer files end in a newline. The plain HTTP test expects it, while the HTTPS
            // content ends at the closing tag.
            std::string body = std::string("<CGI_Result>\n    <result>0</result>\n") +
                               (std::string(cmd) == "getSWFlag" ? "    <flag>10</flag>\n"
                                                                : "    <productName>nginx cam</productName>\n") +
                               "</CGI_Result>\n";
            Write(www + "/answers/" + cmd + ".xml", body);
        }
        for (int i = 0; i < 200000; ++i) big_ += char('a' + i % 26);
        Write(www + "/big.txt", big_);
        // early.txt starts with the block, while late.txt puts it after 5000 dots, past the first
        // 4 KB. So only early.txt is expected to yield content over HTTPS.
        Write(www + "/early.txt", "<CGI_Result><result>0</result></CGI_Result>" + std::string(6000, '.'));
        Write(www + "/late.txt", std::string(5000, '.') + "<CGI_Result><result>0</result></CGI_Result>");

        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + dir_ +
                          "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            skip_ = "openssl could not make a certificate";
            return;
        }
        httpPort_ = FreePort();
        httpsPort_ = FreePort();
        oldPort_ = FreePort();
        // try_files serves answers/<cmd>.xml, taken from the cmd query argument, and otherwise
        // returns 404. Other arguments such as usr and pwd play no part.
        std::string location =
            "    location = /cgi-bin/CGIProxy.fcgi { try_files /answers/$arg_cmd.xml =404; }\n";
        // All temp paths point into dir_, so nginx writes nothing outside it. The three servers
        // share the same root and location rule.
        std::string conf = "worker_processes 1;\nevents { worker_connections 64; }\nhttp {\n"
                           "  access_log off;\n  default_type text/plain;\n"
                           "  client_body_temp_path " + dir_ + "/body;\n  proxy_temp_path " + dir_ + "/proxy;\n"
                           "  fastcgi_temp_path " + dir_ + "/fastcgi;\n  uwsgi_temp_path " + dir_ + "/uwsgi;\n"
                           "  scgi_temp_path " + dir_ + "/scgi;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort_) + ";\n"
                           "    root " + www + ";\n" + location + "  }\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl;\n"
                           "    ssl_certificate " + dir_ + "/cert.pem;\n    ssl_certificate_key " + dir_ + "/key.pem;\n"
                           "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                           "    root " + www + ";\n" + location + "  }\n"
                           // An old camera: TLS 1.0 only, with what OpenSSL 3 allows only at level 0.
                           "  server {\n    listen 127.0.0.1:" + std::to_string(oldPort_) + " ssl;\n"
                           "    ssl_certificate " + dir_ + "/cert.pem;\n    ssl_certificate_key " + dir_ + "/key.pem;\n"
                           "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
                           "    root " + www + ";\n" + location + "  }\n}\n";
        Write(dir_ + "/nginx.conf", conf);
        // With daemon off and master_process off, nginx runs in the forked child itself, so pid_
        // is the process that is signalled and waited on.
        std::string globals = "daemon off; master_process off; pid " + dir_ + "/nginx.pid; error_log stderr;";
        pid_ = fork();
        if (pid_ == 0) {
            std::string log = dir_ + "/nginx.log";
            (void)!freopen(log.c_str(), "w", stderr);
            execl(kNginx, kNginx, "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-g", globals.c_str(),
                  static_cast<char*>(nullptr));
            // execl returns only on failure; 127 ends the child.
            _exit(127);
        }
        // Waits up to 250 rounds of 20 ms, about 5 s, for all three ports. A child that has
        // already exited is reaped and marked with -1.
        for (int i = 0; i < 250 && !(Accepts(httpPort_) && Accepts(httpsPort_) && Accepts(oldPort_)); ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            SleepMs(20);
        }
        if (pid_ < 0 || !Accepts(httpPort_) || !Accepts(httpsPort_) || !Accepts(oldPort_)) skip_ = "nginx did not start (see nginx.log)";
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            // SIGTERM, then a blocking wait, so no nginx outlives the suite before its directory
            // is removed.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::string cmd = "rm -rf " + dir_;
            (void)!std::system(cmd.c_str());
        }
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    static std::string dir_, skip_, big_;
    static pid_t pid_;
    static unsigned short httpPort_, httpsPort_, oldPort_;
};

std::string Nginx::dir_, Nginx::skip_, Nginx::big_;
pid_t Nginx::pid_ = -1;
unsigned short Nginx::httpPort_ = 0, Nginx::httpsPort_ = 0, Nginx::oldPort_ = 0;

TEST_F(Nginx, HttpCgiAnswers) {
    HttpResult r = HttpGet(httpPort_, "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag", 300);
    EXPECT_EQ(r.response, HTTP_SUCCESS);
    // Over plain HTTP the whole file comes back, trailing newline included.
    EXPECT_EQ(r.body, "<CGI_Result>\n    <result>0</result>\n    <flag>10</flag>\n</CGI_Result>\n");
    r = HttpGet(httpPort_, "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=getDevInfo", 300);
    EXPECT_NE(r.body.find("<productName>nginx cam</productName>"), std::string::npos);
}

TEST_F(Nginx, HttpLongBodyOverManyReceives) {
    HttpResult r = HttpGet(httpPort_, "/big.txt", 300);
    EXPECT_EQ(r.response, HTTP_SUCCESS);
    EXPECT_EQ(r.length, int(big_.size()));
    EXPECT_EQ(r.body, big_);
}

// The header from GetHeader is checked to start with the status line and to contain nginx's
// Content-Length line; rfind from position 0 serves as a starts-with test.
TEST_F(Nginx, HttpHeaderIsKept) {
    CHttpParser p;
    p.setRequest("/big.txt", "GET", "127.0.0.1", nullptr, nullptr);
    p.createHttpSocket();
    ASSERT_EQ(p.httpConnect("127.0.0.1", short(httpPort_)), HTTP_SUCCESS);
    ASSERT_EQ(p.httpRequest(), HTTP_SUCCESS);
    EXPECT_EQ(p.httpResponse(300), HTTP_SUCCESS);
    EXPECT_EQ(p.GetHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(p.GetHeader().find("Content-Length: 200000\r\n"), std::string::npos);
}

// The server offers only TLS 1.2 and 1.3, so the negotiated version must be one of them.
TEST_F(Nginx, HttpsOnlyTls12AndUp) {
    HttpsResult r = HttpsGet(httpsPort_, "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
    ASSERT_EQ(r.connect, HTTP_SUCCESS);
    EXPECT_TRUE(r.version == "TLSv1.3" || r.version == "TLSv1.2") << r.version;
    EXPECT_EQ(r.request, HTTP_SUCCESS);
    EXPECT_EQ(r.response, HTTP_CLOSED);
    EXPECT_EQ(r.content, "<CGI_Result>\n    <result>0</result>\n    <flag>10</flag>\n</CGI_Result>");
}

TEST_F(Nginx, HttpsOldCameraWithTls10Only) {
    HttpsResult r = HttpsGet(oldPort_, "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
    ASSERT_EQ(r.connect, HTTP_SUCCESS);
    // Connecting to the TLS 1.0-only server must end on TLS 1.0.
    EXPECT_EQ(r.version, "TLSv1");
    EXPECT_EQ(r.response, HTTP_CLOSED);
    EXPECT_EQ(r.content, "<CGI_Result>\n    <result>0</result>\n    <flag>10</flag>\n</CGI_Result>");
}

TEST_F(Nginx, HttpsKeepsOnlyTheFirst4KB) {
    HttpsResult early = HttpsGet(httpsPort_, "/early.txt");
    EXPECT_EQ(early.response, HTTP_CLOSED);
    EXPECT_EQ(early.content, "<CGI_Result><result>0</result></CGI_Result>");
    HttpsResult late = HttpsGet(httpsPort_, "/late.txt");
    EXPECT_EQ(late.response, HTTP_CLOSED);
    EXPECT_FALSE(late.hasContent);
    // The 404 page holds no CGI block, so the close arrives without content.
    HttpsResult missing = HttpsGet(httpsPort_, "/cgi-bin/CGIProxy.fcgi?cmd=nothing");
    EXPECT_EQ(missing.response, HTTP_CLOSED);
    EXPECT_FALSE(missing.hasContent);
}

}  // namespace
