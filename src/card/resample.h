// Block-by-block sample-rate conversion between two rates.
#pragma once

#include <samplerate.h>

int resample(SRC_STATE *src, short output_short[], const short input_short[], int output_sample_rate,
             int input_sample_rate, int length_output_short, int length_input_short);
// The same for one channel of an interleaved block: input sample i is
// interleaved[i * step] (step 1: a mono block). No copy of the channel is made.
int resampleChannel(SRC_STATE *src, short output_short[], const short interleaved[], int step,
                    int output_sample_rate, int input_sample_rate, int length_output_short, int length_input_short);
