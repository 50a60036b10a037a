/* Smallest useful kavel program (C99): beamform one line of pixels straight
 * down from the centre of a 32-element array that recorded the echo of one
 * point reflector, and report where the line peaks.
 * Lengths are in samples of travel (1 unit = sound speed / sampling rate). */
#include <math.h>
#include <stdio.h>

#include <cuda_runtime_api.h>
#include "kavel.h"

enum { CH = 32, NS = 320, NP = 100 }; /* channels, samples per record, pixels */

static void* dev[6]; /* device copies, freed at the end */
static int ndev;

static void* upload(const void* host, size_t bytes) {
    void* d = NULL;
    if (cudaMalloc(&d, bytes) != cudaSuccess) return NULL;
    cudaMemcpy(d, host, bytes, cudaMemcpyHostToDevice);
    return dev[ndev++] = d;
}

int main(void) {
    static float ch[CH][3], px[NP][3], delay[NP], apod[NP], rf[CH][1][NS], line[NP];
    int c, p;
    for (c = 0; c < CH; ++c) ch[c][0] = 4.0f * (c - 15.5f); /* elements along x */
    for (p = 0; p < NP; ++p) {
        px[p][2] = 50.0f + p; /* pixels at depth 50 ... 149, x = 0 */
        delay[p] = px[p][2];  /* a plane wave along z reaches depth z after z samples */
        apod[p] = 1.0f;
    }
    /* Reflector at depth 100: its echo reaches channel c at 100 + distance. */
    for (c = 0; c < CH; ++c) {
        float t = 100.0f + sqrtf(ch[c][0] * ch[c][0] + 100.0f * 100.0f);
        int i = (int)t;
        rf[c][0][i] = 1.0f - (t - i);
        rf[c][0][i + 1] = t - i;
    }

    kavel_context* ctx = NULL;
    kavel_tensor_desc *rf_desc = NULL, *image_desc = NULL;
    cudaEvent_t done = NULL;
    const int64_t rf_shape[3] = {CH, 1, NS}, rf_strides[3] = {NS, NS, 1}; /* [channels][transmits][samples] */
    const int64_t image_shape[1] = {NP}, image_strides[1] = {1};
    const float beta = 0.0f; /* overwrite the image */
    float* d_line = upload(line, sizeof line);
    int status = kavel_create(&ctx);
    if (!status) status = kavel_create_tensor_desc(&rf_desc, 3, rf_shape, rf_strides, KAVEL_TYPE_FLOAT32);
    if (!status) status = kavel_create_tensor_desc(&image_desc, 1, image_shape, image_strides, KAVEL_TYPE_FLOAT32);
    if (!status) status = kavel_event_create(&done);
    if (!status)
        status = kavel_das(ctx, upload(ch, sizeof ch), NULL, 0.0f, rf_desc, upload(rf, sizeof rf),
                           upload(px, sizeof px), upload(delay, sizeof delay), upload(apod, sizeof apod), &beta,
                           image_desc, d_line, KAVEL_PRECISION_NATIVE, KAVEL_DAS_ALG1);
    /* The work runs on the context's stream: wait for it before reading. */
    if (!status) status = kavel_event_record(ctx, done);
    if (!status) status = kavel_event_synchronize(done);
    if (status) {
        fprintf(stderr, "kavel: %s\n", kavel_error_string(status));
        return 1;
    }
    cudaMemcpy(line, d_line, sizeof line, cudaMemcpyDeviceToHost);

    int peak = 0;
    for (p = 1; p < NP; ++p)
        if (line[p] > line[peak]) peak = p;
    printf("the line peaks at depth %.0f (reflector at 100)\n", px[peak][2]);

    kavel_event_destroy(done);
    kavel_destroy_tensor_desc(rf_desc);
    kavel_destroy_tensor_desc(image_desc);
    kavel_destroy(ctx);
    while (ndev) cudaFree(dev[--ndev]);
    return px[peak][2] == 100.0f ? 0 : 1;
}
