// Local recording: the record folder, a few seconds recorded, the folder opened.
host.include("common.js");
pageName = "record";
var folder = arg("records", camera.out + "/records");
var seconds = parseInt(arg("seconds", "3"), 10);

plugin.RecordPath = folder;
say("record folder: " + plugin.RecordPath);
login(0);
plugin.LoginSuc();
plugin.Open("");
waitPicture(0);
var mark = reports.length;
record(true, "manual");
waitReport(213, 10000, mark);
say("recording started");
host.wait(seconds * 1000);
record(false);
waitReport(214, 10000, mark);
say("recording stopped after " + seconds + " s");
plugin.OpenLocalRecordFolder(folder + "/" + camera.address);
var opened = host.openRequests();
say("opened " + (opened.length ? opened[opened.length - 1].target : "nothing"));
host.exit(0);
