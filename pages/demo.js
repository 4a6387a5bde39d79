// The whole product in one page, as `./run demo` shows it: log in, live video, a local recording,
// a snapshot saved from its window, full screen, talk, and SD-card playback.
host.include("common.js");
pageName = "demo";

var folder = camera.out + "/records";

plugin.RecordPath = folder;
login(0);
say("logged in to the camera at " + camera.address + ":" + camera.port);
plugin.LoginSuc();
plugin.Open("");
waitPicture(0);
say("first picture shown");
shot("live.png");

var mark = reports.length;
record(true, "manual");
waitReport(213, 10000, mark);
say("recording started into " + folder);

// The camera's snapshot opens a window; its context menu saves the picture.
var snapshot = camera.out + "/snapshot.jpg";
var cgi = "/cgi-bin/CGIProxy.fcgi?usr=" + camera.user + "&pwd=" + camera.password + "&cmd=snapPicture";
plugin.SendCgiToPlugin(cgi, 5000, cgi.length);
waitUntil(function () {
    return host.windows().some(function (w) { return w.title === "Capture Show" && w.visible; });
}, 10000, "the snapshot window");
var win = host.windows().filter(function (w) { return w.title === "Capture Show"; })[0];
var cx = win.x + win.width / 2, cy = win.y + win.height / 2;
host.rightClick(cx, cy, { screen: true });  // the first right click installs the menu
host.answerMenu(0);
host.answerPanel(snapshot);
host.rightClick(cx, cy, { screen: true });
waitUntil(function () { return host.panelRequests().length > 0; }, 5000, "the save panel");
host.wait(300);
say("snapshot saved to " + snapshot);

plugin.FullScreen();
host.wait(500);
shot("fullscreen.png", "screen");
plugin.FullScreen();
say("full screen shown and left");

plugin.OpenAudio();
mark = reports.length;
plugin.OpenTalk();
var talk = waitReport(206, 10000, mark);
host.wait(2000);
plugin.CloseTalk();
waitReport(207, 10000, mark);
plugin.CloseAudio();
say("talk " + (talk[1] === 0 ? "sent to the camera for 2 s" : "refused by the camera"));

mark = reports.length;
record(false);
waitReport(214, 10000, mark);
say("recording stopped");
plugin.Close();

plugin.Playback();
mark = reports.length;
plugin.PlaybackOpen(arg("recording", "1:http://" + camera.address + ":" + camera.webPort + "/sd/rec.avi"));
waitReport(204, 15000, mark);
var shown = -1;
var until = Date.now() + 6000;
while (Date.now() < until) {
    host.wait(500);
    var p = lastHeard(203);
    if (p && p[1] !== shown) {
        shown = p[1];
        say("SD-card playback: " + (shown / 100).toFixed(1) + " %");
    }
}
plugin.PlaybackClose();
say("done");
host.exit(0);
