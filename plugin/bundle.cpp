// libkestrova.so is made of the plug-in's core and the libraries under it; its entry points are in
// entry.cpp.
