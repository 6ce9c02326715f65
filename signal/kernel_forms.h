// Each kernel's forms by name, for the tables in kernels.cpp: the plain loop, and where
// they are kept the baseline build with SSE2 (which every x86-64 processor has) and the
// build for AVX2 (only to be called where the processor has it).
#pragma once

#include "signal/kernels.h"

namespace vesko::kernels {

void SumsPlain(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs);
void SumsAvx2(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs);
void FilteredPlain(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                   std::int16_t* apart, std::int32_t* loudest);
void FilteredSse2(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                  std::int16_t* apart, std::int32_t* loudest);
void FilteredAvx2(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                  std::int16_t* apart, std::int32_t* loudest);

void NarrowedPlain(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y);
void NarrowedSse2(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y);
void NarrowedAvx2(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y);

void MasksPlain(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands, Events events,
                LevelMasks masks);
void MasksSse2(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands, Events events,
               LevelMasks masks);
void MasksAvx2(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands, Events events,
               LevelMasks masks);
void ExpandPlain(LevelWords words, std::int32_t n, std::int16_t* out);
void ExpandSse2(LevelWords words, std::int32_t n, std::int16_t* out);
void ExpandAvx2(LevelWords words, std::int32_t n, std::int16_t* out);

}  // namespace vesko::kernels
