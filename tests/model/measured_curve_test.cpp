/*
 * Parses measured rotation curves from text, files and a pipe, and checks the points, the metadata
 * and the errors. Two layouts are covered: the database layout with its gas, disk and bulge
 * columns, and a plain table of radius, speed and error that must state its units. Radii end up in
 * kpc whatever the input unit. Input that cannot be used raises MeasuredCurveError, which carries
 * the message, the line, the bare reason and a system error number.
 */
#include "model/measured_curve.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "model/model_state.h"

namespace tirvanox {
namespace {

// The first data row ends in \r\n and the second in \n, so both line ends are covered by one
// sample.
constexpr const char* kRotmod =
    "# Distance = 13.8 Mpc\n"
    "# Rad\tVobs\terrV\tVgas\tVdisk\tVbul\tSBdisk\tSBbul\t\t\n"
    "# kpc\tkm/s\tkm/s\tkm/s\tkm/s\tkm/s\tL/pc^2\tL/pc^2\n"
    "0.32\t24.40\t35.90\t-2.37\t40.90\t0.00\t1069.84\t0.00\r\n"
    "1.29\t86.50\t5.00\t10.50\t96.30\t12.00\t465.13\t0.00\n";

TEST(MeasuredCurve, ReadsTheDatabaseLayout) {
  // The folder and the _rotmod.dat ending are not part of the name, which leaves NGC3198.
  const MeasuredCurve curve = parse_measured_curve(kRotmod, "data/NGC3198_rotmod.dat");
  EXPECT_EQ(curve.layout, MeasuredLayout::rotmod);
  EXPECT_TRUE(curve.has_gas());
  EXPECT_EQ(curve.name, "NGC3198");
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(curve.distance_mpc);
  EXPECT_EQ(*curve.distance_mpc, 13.8);
  ASSERT_EQ(curve.points.size(), 2u);
  const MeasuredPoint& p = curve.points[0];
  EXPECT_EQ(p.radius_kpc, 0.32);
  EXPECT_EQ(p.speed_kms, 24.40);
  EXPECT_EQ(p.error_kms, 35.90);
  EXPECT_EQ(p.gas_kms, -2.37);  // kept signed: the sign says v^2 < 0
  EXPECT_EQ(p.disk_kms, 40.90);
  EXPECT_EQ(curve.points[1].bulge_kms, 12.0);
}

TEST(MeasuredCurve, TheColumnHeadAloneSelectsTheDatabaseLayout) {
  // The file name gives no hint here, so the "# Rad Vobs ..." comment has to decide the layout.
  const MeasuredCurve curve = parse_measured_curve(kRotmod, "galaxy.txt");
  EXPECT_EQ(curve.layout, MeasuredLayout::rotmod);
  EXPECT_EQ(curve.name, "galaxy");
}

TEST(MeasuredCurve, ReadsPlainTablesInBothUnits) {
  const MeasuredCurve kpc =
      parse_measured_curve("# name: NGC 3198\n# units: kpc km/s\n1.5, 100, 4\n\n3 , 150.5 ,2.5\n", "x.csv");
  EXPECT_EQ(kpc.layout, MeasuredLayout::table);
  EXPECT_FALSE(kpc.has_gas());
  EXPECT_EQ(kpc.name, "NGC 3198");
  EXPECT_FALSE(kpc.distance_mpc);
  ASSERT_EQ(kpc.points.size(), 2u);
  EXPECT_EQ(kpc.points[1].radius_kpc, 3.0);
  EXPECT_EQ(kpc.points[1].speed_kms, 150.5);
  EXPECT_EQ(kpc.points[1].error_kms, 2.5);
  // A plain table has no gas column, so the field stays at 0.
  EXPECT_EQ(kpc.points[1].gas_kms, 0.0);

  const MeasuredCurve ly = parse_measured_curve("# units: ly km/s km/s\n25000 250 10\n", "sun.dat");
  ASSERT_EQ(ly.points.size(), 1u);
  // One kpc is about 3261.6 light years, so 25000 light years come to 7.665 kpc.
  EXPECT_NEAR(ly.points[0].radius_kpc, 25000 * kKmPerLy / kKmPerKpc, 1e-12);
  EXPECT_NEAR(ly.points[0].radius_kpc, 7.665, 1e-3);
}

TEST(MeasuredCurve, RefusesBadFilesWithNameAndLine) {
  struct Case {
    const char* text;
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"1 2 3\n", "a.csv", "a.csv:1: units not given"},
      {"# units: pc km/s\n1 2 3\n", "a.csv", "a.csv:1: radius unit 'pc'"},
      {"# units: kpc m/s\n", "a.csv", "a.csv:1: speed unit 'm/s'"},
      {"# units: kpc\n", "a.csv", "a.csv:1: units line needs"},
      {"# units: kpc km/s\n1 2 3\n# units: ly km/s\n", "a.csv", "a.csv:3: units given after"},
      {"# units: kpc km/s\n1 2 3\n1 2\n", "a.csv", "a.csv:3: missing column: 2 of"},
      {"# units: kpc km/s\n1 2 3 4\n", "a.csv", "a.csv:2: 4 columns"},
      {"# units: kpc km/s\n1,,3\n", "a.csv", "a.csv:2: speed '' is not"},
      {"# units: kpc km/s\n1, 2, 3,\n", "a.csv", "a.csv:2: 4 columns"},
      {"# units: kpc km/s\n1 2x 3\n", "a.csv", "a.csv:2: speed '2x' is not"},
      {"# units: kpc km/s\n1 nan 3\n", "a.csv", "a.csv:2: speed 'nan' is not"},
      {"# units: kpc km/s\n1 1e999 3\n", "a.csv", "a.csv:2: speed '1e999' is not"},
      {"# units: kpc km/s\nradius,speed,error\n1 2 3\n", "a.csv",
       "a.csv:2: a row of column names ('radius' ...): the columns are known by their place; make it a comment"},
      {"Rad Vobs errV Vgas Vdisk Vbul\n1 2 3 4 5 6\n", "g_rotmod.dat", "g_rotmod.dat:1: a row of column names ('Rad'"},
      {"# units: kpc km/s\n1 2 3\nradius speed error\n", "a.csv", "a.csv:3: radius 'radius' is not a finite number"},
      {"# units: kpc km/s\n1 2 -3\n", "a.csv", "a.csv:2: negative error"},
      {"# units: kpc km/s\n1 2 0\n", "a.csv", "a.csv:2: zero error"},
      {"# units: kpc km/s\n-1 2 3\n", "a.csv", "a.csv:2: negative radius"},
      {"# units: kpc km/s\n# only comments\n", "a.csv", "a.csv: no data rows"},
      {"", "empty.csv", "empty.csv: no data rows"},
      {"# Distance = far Mpc\n", "g_rotmod.dat", "g_rotmod.dat:1: distance is not"},
      {"1 2 3 4 5\n", "g_rotmod.dat", "g_rotmod.dat:1: missing column: 5 of Rad"},
      {"1 2 3 4 5 6 7 8 9\n", "g_rotmod.dat", "g_rotmod.dat:1: 9 columns"},
      {"1 2 3 4 x 6\n", "g_rotmod.dat", "g_rotmod.dat:1: Vdisk 'x'"},
      {"\n\n1 2 -0.5 4 5 6\n", "g_rotmod.dat", "g_rotmod.dat:3: negative error"},
  };
  for (const Case& c : cases) {
    try {
      parse_measured_curve(c.text, c.file);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const MeasuredCurveError& e) {
      // rfind with position 0 can match at the start alone, so each case needs to give just the
      // beginning of its message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << "got: " << e.what();
    }
  }
}

TEST(MeasuredCurve, RefusesOverlongLinesAndReportsMissingFiles) {
  // The second line is one byte over the limit.
  const std::string long_line = "# units: kpc km/s\n" + std::string(kMeasuredMaxLineBytes + 1, '1') + "\n";
  EXPECT_THROW(parse_measured_curve(long_line, "a.csv"), MeasuredCurveError);
  try {
    read_measured_curve("/nonexistent/curve.csv");
    ADD_FAILURE();
  } catch (const MeasuredCurveError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/curve.csv: cannot open", 0), 0u) << e.what();
    EXPECT_EQ(e.system_error(), ENOENT);
    EXPECT_EQ(e.line(), 0u);
  }
}

TEST(MeasuredCurve, TheErrorGivesItsLineAndReasonApart) {
  try {
    parse_measured_curve("# units: kpc km/s\n1 2 3\n1 2 0\n", "a.csv");
    ADD_FAILURE();
  } catch (const MeasuredCurveError& e) {
    EXPECT_EQ(e.line(), 3u);
    // The reason comes without the file and line that what() puts in front.
    EXPECT_EQ(e.reason(), "zero error: every point needs a positive error");
    // The text is at fault here and not a system call, so the number is 0.
    EXPECT_EQ(e.system_error(), 0);
  }
}

TEST(MeasuredCurve, RefusesAFolderAndReadsAPipe) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  try {
    read_measured_curve(folder);
    ADD_FAILURE();
  } catch (const MeasuredCurveError& e) {
    EXPECT_EQ(std::string(e.what()), folder + ": is a folder, not a file");
    EXPECT_EQ(e.system_error(), EISDIR);
  }
  // A pipe has no size to ask for, as a shell's <(...) gives it.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "# units: kpc km/s\n1 100 5\n2 150 5\n";
  // The short text fits in the pipe's buffer, so this write finishes before anyone reads. The
  // write end is closed next, because the reader sees the end of the input only once no writer is
  // left.
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  // /dev/fd/N names the open descriptor as a path, so the pipe goes through the same function as a
  // file.
  const MeasuredCurve curve = read_measured_curve("/dev/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_EQ(curve.points.size(), 2u);
  EXPECT_EQ(curve.points[1].speed_kms, 150.0);
}

TEST(MeasuredCurve, ReadsAFileFromDisk) {
  // The process id keeps test runs going on at the same time apart, and the _rotmod.dat ending
  // belongs to the database layout.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tirvanox_measured_" + std::to_string(::getpid()) + "_rotmod.dat");
  {
    // The inner block closes the stream, and so flushes it, before the file is read; binary mode
    // keeps the \r\n as written.
    std::ofstream out(path, std::ios::binary);
    out << kRotmod;
  }
  const MeasuredCurve curve = read_measured_curve(path.string());
  // Removed before the checks, so that a failed one leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(curve.points.size(), 2u);
  // Just the _rotmod.dat ending is cut off; the other underscores stay in the name.
  EXPECT_EQ(curve.name, "tirvanox_measured_" + std::to_string(::getpid()));
}

}  // namespace
}  // namespace tirvanox
