// Several channels on one page (kestrova-host multi.js --instances 4 ...): each instance its own
// view of the camera; a click selects one, which then reports its focus.
host.include("common.js");
pageName = "multi";

for (var i = 0; i < plugins.length; i++) {
    plugins[i].RegMy(camera.address, camera.webPort, camera.port, camera.user, camera.password, "channel " + i, 0, 0);
}
waitUntil(function () {
    var n = 0;
    for (var k = 0; k < reports.length; k++) if (reports[k][0] === 210 || reports[k][0] === 100) n++;
    return n >= plugins.length;
}, 20000, "every channel to log in");
say(plugins.length + " channels logged in");
for (i = 0; i < plugins.length; i++) {
    plugins[i].LoginSuc();
    plugins[i].Open("");
}
for (i = 0; i < plugins.length; i++) waitPicture(i);
say("every channel shows a picture");
shot("multi.png");
var info = host.instanceInfo(plugins.length - 1);
var mark = reports.length;
host.click(info.width / 2, info.height / 2, { instance: plugins.length - 1 });
var focus = waitReport(209, 5000, mark);
say("clicked channel " + focus[1] + ": it is now selected");
for (i = 0; i < plugins.length - 1; i++) plugins[i].KillFocus();
host.exit(0);
