// The camera's own web pages in a browser: the camera settings come from the camera (camera.js),
// the reports are kept as the pages for kestrova-host keep them (reports.js), and the steps run on
// reports instead of waiting for them.
var camera = {
    address: cameraConfig.address,
    port: cameraConfig.port,
    webPort: cameraConfig.webPort,
    user: cameraConfig.user,
    password: cameraConfig.password
};

function status(text) {
    var el = document.getElementById("status");
    if (el) el.textContent = text;
    say(text);
}

// The plug-in elements of the page, in order.
function pluginElements() {
    return Array.prototype.slice.call(document.querySelectorAll("embed[type='application/x-kestrova']"));
}

// Logs instance i in (Login for one camera, RegMy for a channel of several) and calls then(r) with
// the report that answered it.
var loginWaiters = [];
function login(i, then, channel) {
    var p = pluginElements()[i];
    loginWaiters.push({ instance: i, then: then, from: reports.length });
    if (channel)
        p.RegMy(camera.address, camera.webPort, camera.port, camera.user, camera.password, "channel " + i, 0, 0);
    else
        p.Login(camera.address, camera.port, camera.webPort, camera.user, camera.password, 0, 0);
}

// Report listeners of the page: onReport is what reports.js calls.
var listeners = [];
function listen(fn) { listeners.push(fn); }
function onReport(r) {
    for (var k = 0; k < loginWaiters.length; k++) {
        var w = loginWaiters[k];
        if (isLoginAnswer(r, w.instance)) {
            loginWaiters.splice(k, 1);
            w.then(r);
            break;
        }
    }
    listeners.slice().forEach(function (fn) { fn(r); });
}

// The live picture of instance i after its login.
function startLive(i) {
    var p = pluginElements()[i];
    p.LoginSuc();
    p.Open("");
}

function button(id, fn) {
    var b = document.getElementById(id);
    if (b) b.addEventListener("click", function () {
        try { fn(); } catch (e) { status("error: " + e.message); }
    });
}
