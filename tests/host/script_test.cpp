// kestrova-host as a program: page scripts that drive the test plug-in, and the messages and exit
// codes a person sees.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// code stays -1 when the process could not be started or did not exit normally.
struct Outcome {
    int code = -1;
    std::string out;  // standard output and error together
};

class HostProgram : public ::testing::Test {
protected:
    std::string dir;

    // Each test gets a fresh directory under /tmp. run() makes it the working directory, and
    // TearDown removes it with everything written in it.
    void SetUp() override {
        char tmpl[] = "/tmp/kestrova-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }

    Outcome run(const std::string& args) {
        Outcome r;
        // Running in the test directory makes files written by relative name, such as shot.png and
        // kestrova-demo.png, land there; 2>&1 merges error output into what is read.
        std::string cmd = "cd '" + dir + "' && " KH_HOST_EXE " " + args + " 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        if (!f) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
        // pclose returns the wait status, which is decoded into an exit code only for a normal
        // exit.
        int st = pclose(f);
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // page writes the script as page.js and runs it against the test plug-in, with the extra
    // options appended.
    Outcome page(const std::string& script, const std::string& extra = "") {
        write("page.js", script);
        return run("page.js --plugin " KH_TEST_PLUGIN " " + extra);
    }
};

bool has(const Outcome& r, const std::string& s) { return r.out.find(s) != std::string::npos; }

// Width and height from a PNG file's header.
bool pngSize(const std::string& path, unsigned* w, unsigned* h) {
    // A PNG begins with an 8-byte signature, then the IHDR chunk's length and its type at offset
    // 12. Width and height follow as big-endian 32-bit values at offsets 16 and 20. Only the first
    // four signature bytes and the chunk type are checked.
    std::ifstream f(path, std::ios::binary);
    unsigned char b[24];
    if (!f.read(reinterpret_cast<char*>(b), 24)) return false;
    if (b[0] != 0x89 || b[1] != 'P' || b[2] != 'N' || b[3] != 'G' || std::string(reinterpret_cast<char*>(b + 12), 4) != "IHDR")
        return false;
    *w = (b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19];
    *h = (b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23];
    return true;
}

}  // namespace

TEST_F(HostProgram, HelpTellsHowToRunAPage) {
    Outcome r = run("--help");
    EXPECT_EQ(r.code, 0);
    for (const char* s : {"usage: kestrova-host PAGE.js", "--plugin PATH", "PluginCallBack", "host.screenshot",
                          "host.exit(code)", "exit codes"})
        EXPECT_TRUE(has(r, s)) << s << "\n" << r.out;
}

TEST_F(HostProgram, UsageErrorsAndTheDemo) {
    // Usage mistakes exit 2, a plug-in that cannot be loaded or is not one exits 3, and the demo
    // succeeds with 0. The demo runs twice so that two lines of its report are checked.
    struct Case {
        const char* args;
        int code;
        const char* text;
    } cases[] = {
        {"", 2, "no page script given"},
        {"--bogus", 2, "unknown option --bogus"},
        {"--instances 0 x.js", 2, "--instances needs a number from 1 to 16"},
        {"missing.js", 2, "cannot read missing.js"},
        {"--demo", 2, "the demo needs the plug-in library"},
        {"--demo --plugin /nonexistent/libkestrova.so", 3, "cannot load the plug-in /nonexistent/libkestrova.so"},
        {"--demo --plugin " KH_EMPTY_PLUGIN, 3, "is not a browser plug-in"},
        {"--demo --plugin " KH_TEST_PLUGIN, 0, "screenshot kestrova-demo.png: 640x480"},
        {"--demo --plugin " KH_TEST_PLUGIN, 0, "kestrova-host demo: Kestrova Test Plug-in test, 1 instance(s)"},
    };
    for (auto& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_TRUE(has(r, c.text)) << c.args << "\n" << r.out;
    }
    unsigned w = 0, h = 0;
    // The demo wrote kestrova-demo.png into the test directory, because run() changes into it
    // first.
    EXPECT_TRUE(pngSize(dir + "/kestrova-demo.png", &w, &h));
}

TEST_F(HostProgram, RefusedInstanceEndsWithAClearMessage) {
    // refuse=1 makes NPP_New fail with error 1, so the program exits 3 before the page script
    // runs.
    Outcome r = page("console.log('never');", "--attr refuse=1");
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_TRUE(has(r, "the plug-in refused instance 0: NPP_New failed with error 1")) << r.out;
    EXPECT_FALSE(has(r, "never"));
}

TEST_F(HostProgram, ScriptErrorsFailThePage) {
    // Every script error exits 1 and names page.js. The timer and callback cases show that errors
    // outside the top-level script still fail the page, the last one even though a timer would
    // call host.exit(0).
    struct Case {
        const char* script;
        const char* text;
    } cases[] = {
        {"var = ;", "SyntaxError"},
        {"undefinedFunction();", "ReferenceError"},
        {"plugin.Fail();", "the plug-in method \"Fail\" failed (it returned false)"},
        {"setTimeout(function () { throw new Error('late'); }, 1);", "error in a timer: Error: late"},
        {"function PluginCallBack() { throw new Error('in callback'); } plugin.CallBack(1, 'x');"
         "setTimeout(function () { host.exit(0); }, 100);",
         "error in the page function PluginCallBack: Error: in callback"},
    };
    for (auto& c : cases) {
        Outcome r = page(c.script);
        EXPECT_EQ(r.code, 1) << c.script << "\n" << r.out;
        EXPECT_TRUE(has(r, c.text)) << c.script << "\n" << r.out;
        EXPECT_TRUE(has(r, "page.js")) << r.out;
    }
}

TEST_F(HostProgram, PageDrivesThePlugin) {
    std::string script = R"(
var reports = [], ending = false;
function PluginCallBack(code, a, b, c) {
    if (ending) host.exit(7);
    reports.push([code, typeof a, a, b, c].join(' '));
}
function PluginCallBackCGI(text, n) { console.log('cgi', text, n); }

plugin.Text = 'written';
console.log('text', plugin.Text, 'number', plugin.Number);
plugin.CallBack(7, 'hello');
console.log('report', reports[0]);
plugin.Call('PluginCallBackCGI', '<CGI_Result><result>0</result></CGI_Result>', 44);

reports = [];
host.click(10, 20, {clickCount: 2});
host.drag(0, 0, 8, 4, {steps: 2});
host.scroll(3, 4, 2.5);
console.log('events', reports.join('|'));

host.answerPanel('/tmp/chosen.bin');
host.answerPanel(null);
console.log('panels', plugin.ChooseFile(), plugin.ChooseFile(), plugin.ChooseFile(), host.panelRequests().length);

var ticks = 0;
var iv = setInterval(function () { ++ticks; }, 5);
setTimeout(function (tag) {
    clearInterval(iv);
    console.log('timeout', tag, ticks > 0);
    var shot = host.screenshot('shot.png');
    console.log('shot', shot.width, shot.height);
    ending = true;
    host.click(1, 1);  // the plug-in reports to a page function that ends the page
    console.log('not reached');
}, 60, 'tag');
)";
    // --size makes the instance 120x90 and --attr passes the color to NPP_New. The page ends with
    // code 7 from its own PluginCallBack once ending is set, so "not reached" must never print.
    Outcome r = page(script, "--size 120x90 --attr color=0,128,0");
    EXPECT_EQ(r.code, 7) << r.out;
    // A double click sends press and release with count 1, then with count 2. The drag from (0,0)
    // to (8,4) in 2 steps sends a press, drags at (4,2) and (8,4), and a release; the scroll's
    // last field is its click count 0. The panels answer the queued path, the queued null, then
    // null for a panel with no answer queued, which also logs a message: 3 requests.
    for (const char* s : {
             "text written number 42",
             "report 7 string hello",
             "cgi <CGI_Result><result>0</result></CGI_Result> 44",
             // double click: presses with counts 1 and 2; drag: press, two drags, release; scroll
             "events 402 number 10 20 1|403 number 10 20 1|402 number 10 20 2|403 number 10 20 2|"
             "402 number 0 0 1|407 number 4 2 1|407 number 8 4 1|403 number 8 4 1|413 number 3 4 0",
             "panels /tmp/chosen.bin null null 3",
             "an open panel was shown with no answer queued",
             "timeout tag true",
             "shot 120 90",
         })
        EXPECT_TRUE(has(r, s)) << s << "\n" << r.out;
    EXPECT_FALSE(has(r, "not reached"));
    unsigned w = 0, h = 0;
    // The screenshot file's header must carry the size given by --size.
    ASSERT_TRUE(pngSize(dir + "/shot.png", &w, &h));
    EXPECT_EQ(w, 120u);
    EXPECT_EQ(h, 90u);
}

TEST_F(HostProgram, SeveralInstancesAndHowAPageEnds) {
    Outcome r = page("console.log(plugins.length, plugins[0].Instance, plugins[1].Instance, plugin === plugins[0]);"
                 "console.log(JSON.stringify(host.instanceInfo(1)));"
                 "setTimeout(function () { console.log('last timer'); }, 20);",
                 "--instances 2 --size 100x50");
    // instanceInfo(1) shows the second instance at x 110, after the first's 100 pixels and a
    // 10-pixel gap. The page ends with 0 once no timer remains.
    EXPECT_EQ(r.code, 0) << r.out;  // nothing left to do after the last timer
    EXPECT_TRUE(has(r, "2 0 1 true")) << r.out;
    EXPECT_TRUE(has(r, "\"x\":110,\"y\":0,\"width\":100,\"height\":50,\"drawingModel\":3,\"eventModel\":1")) << r.out;
    EXPECT_TRUE(has(r, "last timer")) << r.out;

    // An interval never lets the page run out of work, so --timeout 0.3 ends it with code 4.
    r = page("setInterval(function () {}, 10);", "--timeout 0.3");
    EXPECT_EQ(r.code, 4) << r.out;
    EXPECT_TRUE(has(r, "did not finish within 0.3 s")) << r.out;
}
