// Sample-rate conversion with libsamplerate, one continuous stream per
// converter: the end-of-input flag is never raised.
#include "card/resample.h"

#include <vector>

#include <cstddef>

#include "base/fatal.h"

// Kept between calls so that a pass allocates nothing once the largest
// block has been seen; only the main thread converts.
static std::vector<float> input, output;

static int convertFloats(SRC_STATE *src, short output_short[], int output_sample_rate, int input_sample_rate,
                         int length_output_short, int length_input_short) {
    SRC_DATA src_data {};
    src_data.data_in = input.data();
    src_data.data_out = output.data();
    src_data.input_frames = length_input_short;
    src_data.output_frames = length_output_short;
    src_data.end_of_input = 0;
    src_data.src_ratio = static_cast<float>(output_sample_rate) / static_cast<float>(input_sample_rate);

    src_process(src, &src_data);
    fatalCheck(src_data.output_frames_gen <= length_output_short);

    src_float_to_short_array(output.data(), output_short, static_cast<int>(src_data.output_frames_gen));
    return static_cast<int>(src_data.output_frames_gen);
}

static void sizeScratch(int length_output_short, int length_input_short) {
    if (input.size() < static_cast<size_t>(length_input_short)) input.resize(length_input_short);
    if (output.size() < static_cast<size_t>(length_output_short)) output.resize(length_output_short);
}

int resample(SRC_STATE *src, short output_short[], const short input_short[], int output_sample_rate,
             int input_sample_rate, int length_output_short, int length_input_short) {
    fatalCheck(src != NULL);
    sizeScratch(length_output_short, length_input_short);
    src_short_to_float_array(input_short, input.data(), length_input_short);
    return convertFloats(src, output_short, output_sample_rate, input_sample_rate, length_output_short,
                         length_input_short);
}

int resampleChannel(SRC_STATE *src, short output_short[], const short interleaved[], int step,
                    int output_sample_rate, int input_sample_rate, int length_output_short, int length_input_short) {
    fatalCheck(src != NULL);
    sizeScratch(length_output_short, length_input_short);
    // src_short_to_float_array's scaling, a power of two: the same floats
    float *in = input.data();
    for (int i = 0; i < length_input_short; i++) in[i] = static_cast<float>(interleaved[i * step]) * (1.0f / 32768.0f);
    return convertFloats(src, output_short, output_sample_rate, input_sample_rate, length_output_short,
                         length_input_short);
}
