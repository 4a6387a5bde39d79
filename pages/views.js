// The live view, step by step, as numbers another host can be compared with: the reports heard
// from the login to a shown picture, then the picture's colours on an 8 x 8 grid of points after
// zooming in about a quarter point (wheel) and after panning (drag). Prints one line,
// "RESULT {json}".
host.include("common.js");
pageName = "views";

login(0);
plugin.LoginSuc();
plugin.Open("");
var w = host.instanceInfo(0).width, h = host.instanceInfo(0).height;
waitUntil(function () {
    return host.pixels([[w / 4, h / 4], [3 * w / 4, 3 * h / 4]], 0).some(function (p) { return p[0] + p[1] + p[2] > 60; });
}, 60000, "a picture");
host.wait(1500);
var seen = reports.slice();

function colours() {
    var points = [];
    for (var j = 0; j < 8; j++)
        for (var i = 0; i < 8; i++) points.push([Math.floor((i + 0.5) * w / 8), Math.floor((j + 0.5) * h / 8)]);
    return host.pixels(points, 0).map(function (p) { return [p[0], p[1], p[2]]; });
}
var whole = colours();
host.scroll(w / 4, h / 4, 100);
host.wait(300);
var zoomed = colours();
host.drag(w / 2, h / 2, w / 4, h / 2, { steps: 4 });
host.wait(300);
var panned = colours();
plugin.Close();
console.log("RESULT " + JSON.stringify({ reports: seen, whole: whole, zoomed: zoomed, panned: panned }));
host.exit(0);
