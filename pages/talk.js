// Listen and talk: the camera's sound on, the microphone to the camera, both off again.
host.include("common.js");
pageName = "talk";
var seconds = parseInt(arg("seconds", "2"), 10);

login(0);
plugin.LoginSuc();
plugin.Open("");
waitPicture(0);
plugin.OpenAudio();
say("listening");
var mark = reports.length;
plugin.OpenTalk();
var granted = waitReport(206, 10000, mark);
say("talk " + (granted[1] === 0 ? "granted" : "refused (" + granted[1] + ")"));
host.wait(seconds * 1000);
plugin.CloseTalk();
waitReport(207, 10000, mark);
say("talk closed after " + seconds + " s");
plugin.CloseAudio();
say("listening off");
host.exit(0);
