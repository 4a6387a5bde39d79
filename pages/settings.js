// Alarm settings: the motion grid and the alarm rectangles, drawn on the live picture.
host.include("common.js");
pageName = "settings";

login(0);
plugin.LoginSuc();
var w = host.instanceInfo(0).width, h = host.instanceInfo(0).height;

plugin.EnterMotionSet(0, 0, 0, 0, w, h);
waitPicture(0);
plugin.MotionAreas = "1,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
say("the camera's grid: " + plugin.MotionAreas);
host.drag(w * 0.55, h * 0.55, w * 0.95, h * 0.95, { steps: 3 });
say("after marking the lower right cells: " + plugin.MotionAreas);
shot("motion-grid.png", 0);
plugin.LeaveMotionSet();

plugin.EnterAreaSet(0, 0, 0, 0, w, h);
plugin.Areas = "<cgi_result><result>0</result><x1_0>1000</x1_0><y1_0>2000</y1_0><x2_0>3000</x2_0><y2_0>5000</y2_0>" +
    "<x1_1>0</x1_1><y1_1>0</y1_1><x2_1>0</x2_1><y2_1>0</y2_1><x1_2>0</x1_2><y1_2>0</y1_2><x2_2>0</x2_2><y2_2>0</y2_2>" +
    "<x1_3>0</x1_3><y1_3>0</y1_3><x2_3>0</x2_3><y2_3>0</y2_3></cgi_result>";
say("the camera's rectangles: " + plugin.Areas);
host.drag(w * 0.6, h * 0.6, w * 0.9, h * 0.9, { steps: 3 });
say("a second rectangle drawn");
shot("alarm-areas.png", 0);
// The rectangles the user edits reach the page when the editor is left.
plugin.LeaveAreaSet();
say("after leaving the editor: " + plugin.Areas);
plugin.EnterAreaSet(0, 0, 0, 0, w, h);
waitPicture(0);
host.click(w * 0.2, h * 0.35);
plugin.DelRect();
plugin.LeaveAreaSet();
say("after deleting the selected one: " + plugin.Areas);
host.exit(0);
