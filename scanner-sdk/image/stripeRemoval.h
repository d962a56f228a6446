#pragma once
// The row removers of the stripe removal, on gGeoImage in place (TKitFilters::AdvStripeRemoverH
// runs them). Each works on the image as truncated ints and writes its result back as floats;
// fixed-point factors are in units of 1/65536 (v becomes v - v f / 65536).

// Per-facet gain profiles across the line, measured inside the crop's 60-row margins against
// the 4-row mean and smoothed over 35 columns, divided out of every row. The image stays as it
// was when the margins leave a facet without rows.
void MirrorHorzRemover();
// Row profiles from the deviations of each row against its neighbour rows (Thick: rows 3 to 5
// away; Thin: the adjacent rows) in the first and the last fifth of the crop, half removed per
// pass; rows outside the crop stay as they were.
void ThickHorzRemover();
void ThinHorzRemover();

// The adaptive remover's damping (TKitFilters::SuppressHighChange does the same): a difference
// beyond the brightness tolerance of its pixel shrinks by the fourth power of tolerance over
// the mean difference of its column neighbours; pixels below 200 get 0, below 500 a
// proportional share. out and difference are distinct arrays.
void SuppressHighChange(float* out, const float* difference, const float* image, int rowLength, int rows);
