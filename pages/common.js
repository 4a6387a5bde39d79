// What every camera page shares: the camera it talks to, the reports it hears, and waiting for
// them. Pages run in kestrova-host: `kestrova-host live.js --arg camera=ADDRESS --arg port=N
// --arg webport=N [--arg user=U --arg password=P --arg out=FOLDER]`.

host.include("reports.js");

function arg(name, fallback) {
    var v = host.args[name];
    return v === undefined || v === "" ? fallback : v;
}

quiet = arg("quiet", "") === "1";

var camera = {
    address: arg("camera", "127.0.0.1"),
    port: parseInt(arg("port", "88"), 10),
    webPort: parseInt(arg("webport", arg("port", "88")), 10),
    user: arg("user", "admin"),
    password: arg("password", ""),
    out: arg("out", ".")
};

// Turns the main loop until the condition holds, looking every 50 ms (a condition may be as costly
// as a screenshot); the page fails with `what` when it does not hold in time.
function waitUntil(condition, ms, what) {
    var end = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > end) throw new Error("timed out waiting for " + what);
        host.wait(50);
    }
}

function lastHeard(code) {
    for (var i = reports.length - 1; i >= 0; i--) if (reports[i][0] === code) return reports[i];
    return null;
}

function waitReport(code, ms, from) {
    waitUntil(function () { return heard(code, from) !== null; }, ms || 10000, "report " + code);
    return heard(code, from);
}

// Logs instance i in with the page's camera settings and waits for its state report.
function login(i) {
    i = i || 0;
    var p = plugins[i];
    var mark = reports.length;
    p.Login(camera.address, camera.port, camera.webPort, camera.user, camera.password, 0, 0);
    waitUntil(function () {
        for (var k = mark; k < reports.length; k++)
            if (isLoginAnswer(reports[k], i)) return true;
        return false;
    }, 15000, "the camera to answer the login of instance " + i);
    var r = heard(100, mark);
    if (r && r[1] !== 0) throw new Error("the camera refused the login (" + r[1] + ")");
    return r;
}

// Whether instance i shows a picture: some pixel of its middle area is not black.
function showsPicture(i) {
    var info = host.instanceInfo(i || 0);
    for (var y = 0.3; y <= 0.7; y += 0.1)
        for (var x = 0.3; x <= 0.7; x += 0.1) {
            var p = host.pixel(Math.floor(info.width * x), Math.floor(info.height * y), i || 0);
            if (p[0] + p[1] + p[2] > 60) return true;
        }
    return false;
}

function waitPicture(i, ms) {
    waitUntil(function () { return showsPicture(i); }, ms || 15000, "a picture on instance " + (i || 0));
}

function shot(name, target) {
    var path = camera.out + "/" + name;
    var size = target === undefined ? host.screenshot(path) : host.screenshot(path, target);
    say("saved " + path + " (" + size.width + "x" + size.height + ")");
    return path;
}

// "Record" answers false to the script (an exception here) whether or not it armed the recorder:
// the page learns the outcome from the reports (213 started, 215/216 refused).
function record(on, kind) {
    try {
        plugin.Record(on, kind || "");
    } catch (e) {
    }
}
