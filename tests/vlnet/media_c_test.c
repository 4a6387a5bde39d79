/* Plain C against the media library's installed headers: a G.726 block round trip, IMA ADPCM, a
 * small AVI written and read back, a decoder created and released. Argument: a scratch folder. */
#include <kestrova/g726.h>
#include <kestrova/gmavi.h>
#include <kestrova/imaadpcm.h>
#include <kestrova/vldecoder.h>

#include "c_check.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    short pcm[G726_BLOCK_SAMPLES], back[G726_BLOCK_SAMPLES];
    char code[G726_BLOCK_CODE_BYTES];
    double signal = 0, noise = 0;
    int i;
    /* Fills one block with a 440 Hz tone sampled at 8000 Hz with amplitude 8000. */
    for (i = 0; i < G726_BLOCK_SAMPLES; ++i) pcm[i] = (short)(8000 * sin(i * 2 * 3.14159265 * 440 / 8000));
    g726_Encode(pcm, code);
    g726_Decode((const unsigned char*)code, (char*)back);
    for (i = 0; i < G726_BLOCK_SAMPLES; ++i) {
        signal += (double)pcm[i] * pcm[i];
        /* signal and noise are sums of squared samples and squared errors, so the check passes
           when the signal-to-noise ratio is above 0 dB. */
        noise += (double)(pcm[i] - back[i]) * (pcm[i] - back[i]);
    }
    CHECK(noise < signal); /* a tone survives 16 kbit/s recognisably */
    /* A u-law round trip of 1000 must land strictly between 900 and 1100. */
    CHECK(ulaw2linear(linear2ulaw(1000)) > 900 && ulaw2linear(linear2ulaw(1000)) < 1100);

    {
        ima_adpcm_state st;
        /* At four bits per IMA ADPCM sample, half the sample count in bytes holds the encoded
           block. The check requires only a positive return. */
        char adpcm[G726_BLOCK_SAMPLES / 2];
        ima_adpcm_init(&st, 0, 0);
        CHECK(ima_adpcm_encode(&st, (const char*)pcm, (int)sizeof pcm, adpcm) > 0);
    }

    /* The AVI part runs only when a scratch folder is given as the first argument. */
    if (argc > 1) {
        char path[4096];
        tagAviMainHeader mh;
        tagAviStreamHeader vh;
        GmAviStreamFormatTag vf;
        int vid = 0, n = 0;
        tagGMAviHandle* h;
        snprintf(path, sizeof path, "%s/c.avi", argv[1]);
        h = GMAVIOpen(path, GMAVI_MODE_CREATE, 0);
        CHECK(h != NULL);
        if (h) {
            /* Builds a 320x240, 25 fps main header and an MJPG video stream header, and writes one
               5-byte payload. */
            GMAVIFillAviMainHeaderValues(&mh, 320, 240, 25, 100000, 0);
            GMAVIFillVideoStreamHeaderValues(&vh, &vf, "MJPG", 320, 240, 25, 0, 0);
            CHECK(GMAVISetAviMainHeader(h, &mh) == 0);
            CHECK(GMAVISetStreamHeader(h, &vh, &vf, &vid) == 0);
            CHECK(GMAVISetStreamDataAndIndex(h, vid, "frame", 5, 1, NULL, 0, 1 << 28) == 0);
            CHECK(GMAVIClose(h) == 0);
        }
        /* Reopening in read mode must find exactly one stream header, so the file was closed and
           completed before this point. */
        h = GMAVIOpen(path, GMAVI_MODE_READ, 0);
        CHECK(h != NULL);
        if (h) {
            CHECK(GMAVIGetStreamHeaderNum(h, &n) == 0 && n == 1);
            GMAVIClose(h);
        }
    }

    {
        VL_DECODER_HANDLE d = VL_Create_Decoder();
        CHECK(d != NULL);
        VL_Register_Decoder(d, DEC_TYPE_H264, NULL, NULL);
        /* A bare start code holds no picture, so the decoder returns NULL. */
        CHECK(VL_GetYUV420Data(d, "\0\0\0\1", 4) == NULL);
        VL_Release_Decoder(d);
    }
    /* The exit status is 1 if any CHECK failed and 0 otherwise. */
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
