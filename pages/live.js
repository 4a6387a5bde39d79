// Live view: log in, watch the camera, zoom in and pan with the mouse, full screen and back.
host.include("common.js");
pageName = "live";

login(0);
say("logged in to " + camera.address + ":" + camera.port);
plugin.LoginSuc();
plugin.Open("");
waitPicture(0);
say("live picture shown");
shot("live.png", 0);

var w = host.instanceInfo(0).width, h = host.instanceInfo(0).height;
host.scroll(w / 2, h / 2, 100);
host.wait(200);
say("zoomed in twice about the middle");
shot("live-zoomed.png", 0);
host.drag(w / 2, h / 2, w / 4, h / 2, { steps: 4 });
host.wait(200);
say("panned to the right half of the picture");
shot("live-panned.png", 0);

plugin.FullScreen();
host.wait(300);
var full = host.windows().filter(function (win) { return win.visible && win.title === ""; });
say("full screen: " + (full.length ? full[0].width + "x" + full[0].height : "no window"));
shot("live-fullscreen.png", "screen");
host.doubleClick(100, 100, { screen: true });
host.wait(200);
say("double click: back in the page");
plugin.Close();
say("stream closed");
host.exit(0);
