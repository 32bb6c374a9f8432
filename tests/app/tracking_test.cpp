// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The tracking frame over a whole run, on the real backing image.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/tracking.h"
#include "toolkit/canvas.h"
#include "toolkit/errors.h"

namespace olvenk {
namespace {

constexpr tk::TColor kRed = tk::MakeColor(255, 0, 0);
constexpr tk::TColor kGreen = tk::MakeColor(0, 255, 0);

std::unique_ptr<Olvenk2> MakeState() {
  auto s = std::make_unique<Olvenk2>();
  s->HalfWidth = 200;
  s->HalfHeight = 150;
  s->FrameIndex = -kLeadInFrames;
  s->DifficultyIndex = 2;
  s->DisturbanceIndex = 7;
  // Every sample differs from every other, so the sample shown can be told.
  for (int k = 0; k < kSamples; ++k) s->DisturbanceTable[2][7][k] = k % 2 ? k : -k;
  return s;
}

TEST(TrackFrameTest, WholeRunShowsLeadInBackwardsAndRecordsEveryFrame) {
  auto s = MakeState();
  tk::Canvas canvas(400, 300);
  std::vector<int> shown;
  int calls = 0;
  bool more = true;
  while (more) {
    // The handle moves every frame: frame n (0-based call) is at n % 71 - 35.
    s->HandlePos = calls % 71 - 35;
    more = TrackFrame(*s, canvas);
    shown.push_back(s->LastTarget);
    ++calls;
    ASSERT_LE(calls, 3800);
  }
  EXPECT_EQ(calls, 3800);
  EXPECT_EQ(s->FrameIndex, 3600);
  // Lead-in: samples 200, 199, ..., 1, then 0, 1, ..., 3599.
  std::vector<int> samples;
  for (int k = 200; k >= 1; --k) samples.push_back(k);
  for (int k = 0; k < kSamples; ++k) samples.push_back(k);
  ASSERT_EQ(samples.size(), shown.size());
  for (size_t call = 0; call < shown.size(); ++call) {
    ASSERT_EQ(shown[call], s->DisturbanceTable[2][7][samples[call]]) << "call " << call;
  }
  // Slot k holds the handle of recorded frame k (call 200 + k), not the
  // lead-in value written earlier into slots 1..200.
  for (int k = 0; k < kSamples; ++k) {
    ASSERT_EQ(s->HandleRecord[k], (200 + k) % 71 - 35) << k;
  }
}

TEST(TrackFrameTest, LevelCursorAndTargetFormOneLineRedGreenRed) {
  auto s = MakeState();
  s->DisturbanceTable[2][7][200] = 10;
  s->HandlePos = 10;
  tk::Canvas canvas(400, 300);
  TrackFrame(*s, canvas);
  const int row = 150 - 10;
  for (int x = 200 - 70; x < 200 + 70; ++x) {
    tk::TColor want = tk::kBlack;
    if (x >= 140 && x < 180) want = kRed;
    if (x >= 180 && x < 220) want = kGreen;
    if (x >= 220 && x < 260) want = kRed;
    ASSERT_EQ(canvas.PixelAt(x, row), want) << "column " << x;
  }
  // Nothing above or below the line.
  for (int x = 130; x < 270; ++x) {
    ASSERT_EQ(canvas.PixelAt(x, row - 1), tk::kBlack);
    ASSERT_EQ(canvas.PixelAt(x, row + 1), tk::kBlack);
  }
}

TEST(TrackFrameTest, EachFrameErasesTheMarksWhereTheyWere) {
  auto s = MakeState();
  tk::Canvas canvas(400, 300);
  s->DisturbanceTable[2][7][200] = 40;
  s->DisturbanceTable[2][7][199] = -20;
  s->HandlePos = 5;
  TrackFrame(*s, canvas);
  s->HandlePos = -60;
  TrackFrame(*s, canvas);
  EXPECT_EQ(canvas.PixelAt(150, 150 - 40), tk::kBlack);
  EXPECT_EQ(canvas.PixelAt(200, 150 - 5), tk::kBlack);
  EXPECT_EQ(canvas.PixelAt(150, 150 + 20), kRed);
  EXPECT_EQ(canvas.PixelAt(200, 150 + 60), kGreen);
  // A handle far outside the client area is recorded unchanged.
  s->HandlePos = 5000;
  TrackFrame(*s, canvas);
  EXPECT_EQ(s->HandleRecord[198], 5000);
}

TEST(TrackFrameTest, StateOutsideTheTablesIsAnErrorThatChangesNothing) {
  struct Case {
    int difficulty, disturbance, frame;
    const char* message;
  } cases[] = {
      {3, 7, 0, "No disturbance table 3/7"},   {-1, 7, 0, "No disturbance table -1/7"},
      {2, 10, 0, "No disturbance table 2/10"}, {2, -1, 0, "No disturbance table 2/-1"},
      {2, 7, 3600, "No frame 3600 in a run"},  {2, 7, -3600, "No frame -3600 in a run"},
  };
  for (const auto& c : cases) {
    auto s = MakeState();
    s->DifficultyIndex = c.difficulty;
    s->DisturbanceIndex = c.disturbance;
    s->FrameIndex = c.frame;
    s->HandlePos = 17;
    tk::Canvas canvas(400, 300);
    const QImage before = canvas.Image();
    try {
      TrackFrame(*s, canvas);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const tk::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(s->FrameIndex, c.frame);
    EXPECT_EQ(s->HandleRecord, decltype(s->HandleRecord){}) << c.message;
    EXPECT_TRUE(canvas.Image() == before) << c.message;
  }
  // The extremes of a run are inside.
  auto s = MakeState();
  tk::Canvas canvas(400, 300);
  s->FrameIndex = -3599;
  EXPECT_TRUE(TrackFrame(*s, canvas));
  s->FrameIndex = 3599;
  EXPECT_FALSE(TrackFrame(*s, canvas));
}

TEST(TrackFrameTest, PointerRowBecomesHandlePosition) {
  Olvenk2 s;
  s.HalfHeight = 360;
  HandleMouseMove(s, 0);
  EXPECT_EQ(s.HandlePos, 360);
  HandleMouseMove(s, 719);
  EXPECT_EQ(s.HandlePos, -359);
}

}  // namespace
}  // namespace olvenk
