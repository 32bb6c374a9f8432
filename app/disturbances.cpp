// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The 30 disturbance paths and their table file "Distable".
#include "app/disturbances.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "toolkit/errors.h"
#include "toolkit/fileio.h"

namespace olvenk {

namespace {

// Smoothing divisor of each difficulty: the larger, the slower the path.
constexpr int kSmoothing[kDifficulties] = {60, 30, 15};

// Builds every table into `table` and returns the PercentBase the build
// leaves: 0.8 times the raw range of the last table. The arithmetic is x87
// extended precision with one rounding to double at each store, so a given
// random sequence yields the same tables bit for bit.
double BuildTables(DisturbanceTableType& table, int32_t half_height, const std::function<double()>& random) {
  const long double height = half_height;
  double percent_base = 0.0;
  std::array<int32_t, kSamples> raw;
  for (int i = 0; i < kDifficulties; ++i) {
    const long double c = kSmoothing[i];
    for (int j = 0; j < kDisturbances; ++j) {
      double s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int k = 0; k < kSamples; ++k) {
        const double r = random();
        s1 = static_cast<double>(s1 + ((static_cast<long double>(r) - 0.5L) * 3000.0L - s1) / c);
        s2 = static_cast<double>(s2 + (static_cast<long double>(s1) - s2) / c);
        s3 = static_cast<double>(s3 + (static_cast<long double>(s2) - s3) / c);
        raw[k] = static_cast<int32_t>(tk::Round(s3));
      }
      // The range starts at 0, so it always includes 0.
      double e = 0.0, d = 0.0;
      for (int k = 0; k < kSamples; ++k) {
        if (raw[k] > e) e = raw[k];
        if (raw[k] < d) d = raw[k];
      }
      percent_base = static_cast<double>((static_cast<long double>(e) - d) * 0.8L);
      // A flat table would be 0 / 0 below.
      if (e == d) throw tk::EMathError(tk::kInvalidOpMessage);
      auto& out = table[i][j];
      for (int k = 0; k < kSamples; ++k) {
        const double q = static_cast<double>(((static_cast<long double>(raw[k]) - d) / (static_cast<long double>(e) - d) - 0.5L) * 2.0L);
        out[k] = static_cast<int32_t>(tk::Round((0.8L * q) * height));
      }
    }
  }
  return percent_base;
}

void DecodeTable(const unsigned char* bytes, DisturbanceTableType& table) {
  for (int i = 0; i < kDifficulties; ++i)
    for (int j = 0; j < kDisturbances; ++j)
      for (int k = 0; k < kSamples; ++k) {
        const unsigned char* p = bytes + ((i * kDisturbances + j) * kSamples + k) * 4;
        const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        table[i][j][k] = static_cast<int32_t>(u);
      }
}

void EncodeTable(const DisturbanceTableType& table, unsigned char* bytes) {
  for (int i = 0; i < kDifficulties; ++i)
    for (int j = 0; j < kDisturbances; ++j)
      for (int k = 0; k < kSamples; ++k) {
        unsigned char* p = bytes + ((i * kDisturbances + j) * kSamples + k) * 4;
        const uint32_t u = static_cast<uint32_t>(table[i][j][k]);
        p[0] = static_cast<unsigned char>(u);
        p[1] = static_cast<unsigned char>(u >> 8);
        p[2] = static_cast<unsigned char>(u >> 16);
        p[3] = static_cast<unsigned char>(u >> 24);
      }
}

}  // namespace

void BuildDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random) {
  // Build aside so that a failed build leaves the program's table as it was.
  auto table = std::make_unique<DisturbanceTableType>();
  const double percent_base = BuildTables(*table, s.HalfHeight, random);
  s.DisturbanceTable = *table;
  a.PercentBase = percent_base;
}

bool MakeDisturbances(Olvenk2& s, analysis::Analyze& a) {
  const auto seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 generator(seed);
  // The top 53 bits as a fraction: uniform in [0, 1), never 1.
  return MakeDisturbances(s, a, [&generator] { return static_cast<double>(generator() >> 11) * 0x1.0p-53; });
}

bool MakeDisturbances(Olvenk2& s, analysis::Analyze& a, const std::function<double()>& random) {
  std::vector<unsigned char> bytes(kTableBytes);
  // Only a missing file is built: an existing one that cannot be read is an
  // error, since records made earlier refer to the paths it holds.
  if (tk::ReadExactIfPresent(kTableFileName, bytes.data(), bytes.size())) {
    DecodeTable(bytes.data(), s.DisturbanceTable);
    a.PercentBase = 400.0;
    return false;
  }

  auto table = std::make_unique<DisturbanceTableType>();
  const double percent_base = BuildTables(*table, s.HalfHeight, random);
  EncodeTable(*table, bytes.data());
  tk::WriteFileAtomic(kTableFileName, bytes.data(), bytes.size());
  s.DisturbanceTable = *table;
  a.PercentBase = percent_base;
  return true;
}

}  // namespace olvenk
