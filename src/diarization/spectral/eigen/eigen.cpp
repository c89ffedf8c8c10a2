#include "diarization/spectral/eigen/eigen.h"

#include "common/diag.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <lapacke.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

namespace scribolant::diarization {

namespace {

constexpr std::string_view nan_full_line =
    "[WARN][Eigen] NaN eigenvalue detected in full decomposition, replacing with 0.0";
constexpr std::string_view nan_bottom_line =
    "[WARN][Eigen] NaN eigenvalue detected in bottom-k decomposition, replacing with 0.0";

void warn(std::string_view line)
{
    diag::out(line);
    logger::log_line(line);
}

// Maps the bits of a double onto a signed integer whose natural order is the
// IEEE-754 total order: negative values have their magnitude bits flipped.
std::int64_t total_order_key(double value)
{
    auto bits = std::bit_cast<std::int64_t>(value);
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

std::int32_t total_order_key(float value)
{
    auto bits = std::bit_cast<std::int32_t>(value);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

bool is_square(const FloatMatrixView& matrix, std::string_view operation)
{
    if (matrix.rows() == matrix.cols())
        return true;
    warn(fmt::format("[WARN][Eigen] {} called with a non-square {}x{} matrix, returning no eigenvalues",
                     operation, matrix.rows(), matrix.cols()));
    return false;
}

Eigen::MatrixXd widened(const FloatMatrixView& matrix)
{
    return matrix.cast<double>();
}

// LAPACK's answer for a matrix with a NaN or an infinity is not defined (an
// infinity is scaled into NaNs before the reduction), so such a matrix never
// reaches it. Only the lower triangle is tested: it is all that is read.
bool lower_triangle_is_finite(const Eigen::MatrixXd& a)
{
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        if (!a.col(j).tail(a.rows() - j).allFinite())
            return false;
    return true;
}

void replace_nan(Eigen::VectorXd& values, std::string_view line)
{
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            values[i] = 0.0;
            warn(line);
        }
    }
}

// LAPACK fixes an eigenvector only up to its sign, and the sign it picks
// depends on the driver path taken. The component of largest magnitude (the
// first of equals) is made positive so that the same matrix always gives the
// same vectors.
void normalise_signs(Eigen::MatrixXd& vectors)
{
    for (Eigen::Index j = 0; j < vectors.cols(); ++j) {
        Eigen::Index largest = 0;
        vectors.col(j).cwiseAbs().maxCoeff(&largest);
        if (vectors(largest, j) < 0.0)
            vectors.col(j) = -vectors.col(j);
    }
}

} // namespace

bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

FloatMatrixView view_of(const FloatMatrix& matrix)
{
    return view_of(matrix.data(), matrix.rows(), matrix.cols(), matrix.cols(), 1);
}

FloatMatrixView view_of(const float* data, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index row_stride, Eigen::Index col_stride)
{
    // Eigen's column-major map calls the step between columns the outer
    // stride and the step between rows the inner stride.
    return FloatMatrixView(data, rows, cols, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(col_stride, row_stride));
}

std::vector<double> full_eigen(const FloatMatrixView& matrix)
{
    if (!is_square(matrix, "full_eigen"))
        return {};
    const Eigen::Index n = matrix.rows();
    if (n == 0)
        return {};
    if (n == 1)
        return {static_cast<double>(matrix(0, 0))};

    // Eigenvalues only: the reduction to tridiagonal form followed by the
    // root-free QL/QR iteration, without forming any eigenvector.
    Eigen::MatrixXd a = widened(matrix);
    Eigen::VectorXd values = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::quiet_NaN());
    if (lower_triangle_is_finite(a)) {
        const lapack_int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'N', 'L', static_cast<lapack_int>(n), a.data(),
                                               static_cast<lapack_int>(n), values.data());
        // A failed iteration leaves the values undefined; they are all
        // reported as NaN rather than half converged.
        if (info != 0)
            values.setConstant(std::numeric_limits<double>::quiet_NaN());
    }
    replace_nan(values, nan_full_line);

    std::vector<double> sorted(values.data(), values.data() + values.size());
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return total_order_less(a, b); });
    return sorted;
}

std::vector<double> full_eigen(const FloatMatrix& matrix) { return full_eigen(view_of(matrix)); }

BottomKEigen bottom_k_eigen(const FloatMatrixView& matrix, std::size_t k)
{
    BottomKEigen result;
    if (!is_square(matrix, "bottom_k_eigen"))
        return result;
    const auto n = static_cast<std::size_t>(matrix.rows());
    const std::size_t q = std::min(n, k);
    if (q == 0)
        return result;

    const auto rows = static_cast<Eigen::Index>(n);
    const auto cols = static_cast<Eigen::Index>(q);
    Eigen::MatrixXd a = widened(matrix);
    Eigen::VectorXd values = Eigen::VectorXd::Constant(rows, std::numeric_limits<double>::quiet_NaN());
    Eigen::MatrixXd vectors = Eigen::MatrixXd::Constant(rows, cols, std::numeric_limits<double>::quiet_NaN());
    if (n == 1) {
        values[0] = a(0, 0);
        vectors(0, 0) = 1.0;
    } else if (lower_triangle_is_finite(a)) {
        // Only eigenpairs 1..q are computed from the tridiagonal form, not
        // the whole decomposition: most of the cost is then the reduction.
        lapack_int found = 0;
        std::vector<lapack_int> support(2 * q);
        const lapack_int info =
            LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'L', static_cast<lapack_int>(n), a.data(),
                           static_cast<lapack_int>(n), 0.0, 0.0, 1, static_cast<lapack_int>(q), 0.0, &found,
                           values.data(), vectors.data(), static_cast<lapack_int>(n), support.data());
        if (info != 0 || found != static_cast<lapack_int>(q)) {
            values.setConstant(std::numeric_limits<double>::quiet_NaN());
            vectors.setConstant(std::numeric_limits<double>::quiet_NaN());
        } else {
            normalise_signs(vectors);
        }
    }
    values.conservativeResize(cols);
    replace_nan(values, nan_bottom_line);

    std::vector<std::size_t> order(q);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return total_order_less(values[static_cast<Eigen::Index>(x)], values[static_cast<Eigen::Index>(y)]);
    });

    result.eigenvalues.resize(q);
    result.eigenvectors.resize(rows, cols);
    for (std::size_t j = 0; j < q; ++j) {
        const auto t = static_cast<Eigen::Index>(order[j]);
        result.eigenvalues[j] = values[t];
        result.eigenvectors.col(static_cast<Eigen::Index>(j)) = vectors.col(t);
    }
    return result;
}

BottomKEigen bottom_k_eigen(const FloatMatrix& matrix, std::size_t k) { return bottom_k_eigen(view_of(matrix), k); }

} // namespace scribolant::diarization
