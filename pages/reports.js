// The reports a camera page hears from the plug-in, shared by the pages for kestrova-host and the
// camera's own web pages: every report kept in order, logged, and passed to the page's onReport.

// Every report, oldest first, as the plug-in made it: [code, values...] and the CGI answers.
var reports = [];
var cgiAnswers = [];
var quiet = false;

function say(text) { console.log("[" + pageName + "] " + text); }
var pageName = "page";

function PluginCallBack() {
    var r = Array.prototype.slice.call(arguments);
    reports.push(r);
    if (!quiet) console.log("  callback " + describe(r));
    if (typeof onReport === "function") onReport(r);
}

function PluginCallBackCGI(text, length) {
    cgiAnswers.push(text);
    if (!quiet) console.log("  callback CGI " + length + " bytes: " + String(text).replace(/\s+/g, " ").substring(0, 120));
}

// A report as the log shows it: long state reports are cut.
function describe(r) {
    var shown = r.length > 14 ? r.slice(0, 14).concat(["... (" + r.length + " values)"]) : r;
    return "(" + shown.map(function (v) { return typeof v === "string" ? JSON.stringify(v) : v; }).join(", ") + ")";
}

function heard(code, from) {
    for (var i = from || 0; i < reports.length; i++) if (reports[i][0] === code) return reports[i];
    return null;
}

// Whether report r answers the login of instance i: its state report, or for other instances
// their login result.
function isLoginAnswer(r, i) {
    return r[0] === 100 || (r[0] === 210 && r[1] === i);
}
