#pragma once
// Running means, the separable box blur and the transpose that every stage of the scanner's
// image pipeline uses on its row-major arrays.
#include <cstdint>

// In-place centred moving mean with an odd window n = window | 1: the first n/2 + 1 outputs
// are the mean of the first n values, the last ones repeat the last full window. Running sums,
// so the cost does not grow with the window. The integer variants take integer quotients. Nothing
// happens when count < n.
void MovingAverage(float* data, int count, int window);
void MovingAverage(double* data, int count, int window);
void MovingAverage(int* data, int count, int window);
void MovingAverage(int64_t* data, int count, int window);

// The same from in to out (distinct arrays of count values).
void MovingAverageTo(float* out, const float* in, int count, int window);

// The moving mean down every column of a width x height array, from in to out (distinct).
void MovingAverageColumns(float* out, const float* in, int width, int height, int window);

// Separable box blur of data in place: every row through MovingAverage with the horizontal
// window into scratch (width x height floats), then every column of scratch with the vertical
// window back into data. data and scratch may be the same array.
void BoxLineBlur(float* data, float* scratch, int width, int height, int horizontal, int vertical);

// destination[x][y] = source[y][x]: a width x height image becomes height x width.
void TransposeXY(float* destination, const float* source, int width, int height);
