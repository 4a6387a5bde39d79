// The header shape every camera family here shares: a four-byte magic at a fixed offset and the
// payload length as a 32-bit little-endian field at another, the header not counted. A session
// whose framing operations say exactly this declares it, so that its messages are framed without
// a call per header.
#pragma once

struct FrameShape {
    int headSize;
    int magicOffset;
    char magic[4];
    int lengthOffset;
};
