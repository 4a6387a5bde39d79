// The media library's objects all come from the codec and record archives linked in whole; this
// file only gives the shared library a source of its own.
