/*
 * Checks the eigenvalue routines for symmetric float matrices: full_eigen gives all values in
 * ascending order, bottom_k_eigen the k lowest with their vectors as columns. Seeded matrices are
 * compared with stored NumPy values, with each other's results and with the equations that
 * eigenvectors must satisfy. Small matrices cover the edges: empty, one element, NaN, signed
 * zeros, strides and a non-square shape. Bad input is expected to give a usable or empty result
 * with a logged warning, read through a diag::Capture.
 */
#include "diarization/spectral/eigen/eigen.h"

#include "common/diag.h"
#include "diarization/spectral/support/spectral_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace scribolant::diarization {
namespace {

using testing::spectral::golden;
using testing::spectral::seeded_symmetric;

// Used relative to spectral_scale, so the error allowed grows with the largest eigenvalue of the
// matrix.
constexpr double tight = 1e-9;

// Largest absolute eigenvalue, but at least 1, so that a spectrum close to zero does not push the
// tolerance towards 0. {-4, 2} gives 4 and {0.1} gives 1.
double spectral_scale(const std::vector<double>& values)
{
    double scale = 1.0;
    for (double v : values)
        scale = std::max(scale, std::abs(v));
    return scale;
}

TEST(FullEigen, MatchesNumpyOnSeededMatricesUpTo1000)
{
    for (const auto& entry : golden()["eigen"]) {
        const auto n = entry["n"].get<std::size_t>();
        const auto expected = entry["eigenvalues"].get<std::vector<double>>();
        // Size and seed from the golden entry rebuild the matrix whose eigenvalues are stored, so
        // changing seeded_symmetric would make the stored values useless.
        const std::vector<double> values = full_eigen(seeded_symmetric(n, entry["seed"].get<std::uint64_t>()));
        ASSERT_EQ(values.size(), n);
        const double tolerance = tight * spectral_scale(expected);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(values[i], expected[i], tolerance) << "n=" << n << " i=" << i;
    }
}

TEST(BottomKEigen, VectorsSatisfyTheirResidualAndAreOrthonormal)
{
    for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{17, 4}, {250, 10}, {1000, 6}}) {
        const FloatMatrix a = seeded_symmetric(n, n);
        // Widening float to double is exact, so the residual below is computed on the same matrix
        // without adding float rounding.
        const Eigen::MatrixXd wide = a.cast<double>();
        const BottomKEigen result = bottom_k_eigen(a, k);
        ASSERT_EQ(result.eigenvalues.size(), k);
        ASSERT_EQ(result.eigenvectors.rows(), static_cast<Eigen::Index>(n));
        ASSERT_EQ(result.eigenvectors.cols(), static_cast<Eigen::Index>(k));

        const std::vector<double> all = full_eigen(a);
        const double scale = spectral_scale(all);
        for (std::size_t j = 0; j < k; ++j) {
            const auto col = static_cast<Eigen::Index>(j);
            EXPECT_NEAR(result.eigenvalues[j], all[j], tight * scale);
            const Eigen::VectorXd v = result.eigenvectors.col(col);
            // Tests A·v = λ·v directly. That needs no reference vectors, which could differ in
            // sign or, for eigenvalues close together, in direction.
            EXPECT_LT((wide * v - result.eigenvalues[j] * v).norm(), tight * scale) << "n=" << n << " j=" << j;
        }
        // Entry (i, j) is the dot product of vectors i and j, so orthonormal columns give the
        // identity: 1 on the diagonal and 0 elsewhere.
        const Eigen::MatrixXd gram = result.eigenvectors.transpose() * result.eigenvectors;
        EXPECT_LT((gram - Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-12);
        EXPECT_TRUE(std::is_sorted(result.eigenvalues.begin(), result.eigenvalues.end()));
    }
}

TEST(BottomKEigen, RepeatableWithTheLargestComponentPositive)
{
    // Clustering seeds k-means from these vectors, so the same matrix must
    // give the same bits every time, with one fixed sign per vector.
    const FloatMatrix a = seeded_symmetric(200, 77);
    const BottomKEigen first = bottom_k_eigen(a, 6);
    const BottomKEigen again = bottom_k_eigen(a, 6);
    EXPECT_EQ(first.eigenvalues, again.eigenvalues);
    ASSERT_EQ(first.eigenvectors.cols(), 6);
    EXPECT_TRUE(first.eigenvectors == again.eigenvectors);
    for (Eigen::Index j = 0; j < first.eigenvectors.cols(); ++j) {
        Eigen::Index at = 0;
        // Writes the row of the component with the largest magnitude to at. Both v and -v are
        // valid eigenvectors, and requiring this component to be positive settles which one is
        // returned.
        first.eigenvectors.col(j).cwiseAbs().maxCoeff(&at);
        EXPECT_GT(first.eigenvectors(at, j), 0.0) << "column " << j;
    }
}

TEST(BottomKEigen, KAboveNGivesAllAndZeroGivesNothing)
{
    const FloatMatrix a = seeded_symmetric(5, 9);
    // Asking for 12 of 5 is capped at 5 and is not an error.
    const BottomKEigen all = bottom_k_eigen(a, 12);
    EXPECT_EQ(all.eigenvalues.size(), 5u);
    EXPECT_EQ(all.eigenvectors.cols(), 5);

    // For k = 0 the vectors are a 0x0 matrix, not one with five rows and no columns.
    const BottomKEigen none = bottom_k_eigen(a, 0);
    EXPECT_TRUE(none.eigenvalues.empty());
    EXPECT_EQ(none.eigenvectors.rows(), 0);
    EXPECT_EQ(none.eigenvectors.cols(), 0);

    const BottomKEigen empty = bottom_k_eigen(FloatMatrix(0, 0), 3);
    EXPECT_TRUE(empty.eigenvalues.empty());
}

TEST(FullEigen, SmallSizes)
{
    EXPECT_TRUE(full_eigen(FloatMatrix(0, 0)).empty());

    FloatMatrix one(1, 1);
    one << 2.5f;
    EXPECT_EQ(full_eigen(one), std::vector<double>{2.5});

    // A single element is returned as it is, without a decomposition or a
    // NaN test.
    diag::Capture capture;
    one << std::numeric_limits<float>::quiet_NaN();
    const std::vector<double> nan_value = full_eigen(one);
    ASSERT_EQ(nan_value.size(), 1u);
    EXPECT_TRUE(std::isnan(nan_value[0]));
    EXPECT_TRUE(capture.texts().empty());

    FloatMatrix two(2, 2);
    // A 2x2 matrix with a on the diagonal and b beside it has the eigenvalues a - b and a + b,
    // here 1 and 3.
    two << 2.0f, 1.0f, 1.0f, 2.0f;
    const std::vector<double> values = full_eigen(two);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NEAR(values[0], 1.0, 1e-15);
    EXPECT_NEAR(values[1], 3.0, 1e-15);
}

TEST(FullEigen, NanEigenvaluesBecomeZeroWithAWarningPerValue)
{
    FloatMatrix m(3, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    m << 1, nan, 0, nan, 1, 0, 0, 0, 1;
    std::vector<double> values;
    std::vector<std::string> lines;
    {
        // Kept in its own block so that it ends before bottom_capture starts, and the lines copied
        // out belong to the full decomposition alone.
        diag::Capture capture;
        values = full_eigen(m);
        lines = capture.texts();
    }
    ASSERT_EQ(values.size(), 3u);
    std::size_t zeros = 0;
    for (double v : values) {
        EXPECT_FALSE(std::isnan(v));
        zeros += v == 0.0;
    }
    std::size_t warnings = 0;
    for (const auto& line : lines)
        warnings += line == "[WARN][Eigen] NaN eigenvalue detected in full decomposition, replacing with 0.0";
    // How many eigenvalues turn into NaN is up to the solver, so only bounds are checked. Each
    // warning stands for one value replaced by 0.0, so there cannot be more warnings than zeros.
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, zeros);

    diag::Capture bottom_capture;
    const BottomKEigen bottom = bottom_k_eigen(m, 3);
    for (double v : bottom.eigenvalues)
        EXPECT_FALSE(std::isnan(v));
    EXPECT_TRUE(bottom_capture.contains(
        "[WARN][Eigen] NaN eigenvalue detected in bottom-k decomposition, replacing with 0.0"));
}

TEST(FullEigen, NegativeZeroSortsBeforePositiveZero)
{
    FloatMatrix m = FloatMatrix::Zero(3, 3);
    m(0, 0) = 0.0f;
    m(1, 1) = -0.0f;
    m(2, 2) = -1.0f;
    const std::vector<double> values = full_eigen(m);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], -1.0);
    // The solver may change the sign of a zero, so either sign is accepted in both places. The one
    // thing that fails is +0.0 in front of -0.0.
    EXPECT_TRUE(std::signbit(values[1]) || !std::signbit(values[2]));

    // The order runs from negative NaN through -infinity, the negative numbers, -0.0, +0.0 and the
    // positive numbers to +infinity and positive NaN. It is strict, so a value is not less than
    // itself, as sorting requires.
    EXPECT_TRUE(total_order_less(-0.0, 0.0));
    EXPECT_FALSE(total_order_less(0.0, -0.0));
    EXPECT_TRUE(total_order_less(-1.0, -0.0));
    EXPECT_TRUE(total_order_less(1.0, std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(total_order_less(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(total_order_less(-std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(total_order_less(-0.0f, 0.0f));
    EXPECT_FALSE(total_order_less(2.0f, 2.0f));
}

TEST(FullEigen, ReadsAnyStrides)
{
    const FloatMatrix a = seeded_symmetric(6, 11);
    const std::vector<double> direct = full_eigen(a);

    // The same matrix stored column after column with padding between
    // columns, and read through a view with those strides.
    std::vector<float> padded(6 * 9, 99.0f);
    // Entry (i, j) goes to j * 9 + i, so a(2, 1) lands at 11. The last three floats of each column
    // keep 99, which would change the eigenvalues if they were read.
    for (Eigen::Index i = 0; i < 6; ++i)
        for (Eigen::Index j = 0; j < 6; ++j)
            padded[static_cast<std::size_t>(j * 9 + i)] = a(i, j);
    // Row stride 1 and column stride 9 describe that layout. The result must be equal to the last
    // bit, because the same numbers reach the solver.
    EXPECT_EQ(full_eigen(view_of(padded.data(), 6, 6, 1, 9)), direct);
}

TEST(FullEigen, NonSquareGivesNothingAndSaysSo)
{
    diag::Capture capture;
    // A non-square matrix gives an empty result instead of an exception, so the logged size is
    // what tells a caller's mistake from a matrix that was really empty.
    EXPECT_TRUE(full_eigen(FloatMatrix::Ones(2, 3)).empty());
    EXPECT_TRUE(bottom_k_eigen(FloatMatrix::Ones(3, 2), 2).eigenvalues.empty());
    EXPECT_TRUE(capture.contains("[WARN][Eigen] full_eigen called with a non-square 2x3 matrix"));
    EXPECT_TRUE(capture.contains("[WARN][Eigen] bottom_k_eigen called with a non-square 3x2 matrix"));
}

} // namespace
} // namespace scribolant::diarization
