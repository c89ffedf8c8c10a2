#pragma once
// Dense symmetric eigen-decomposition in double precision for the spectral
// clustering of speaker embeddings. Input matrices are single precision and
// are assumed symmetric (only the lower triangle is read).
//
// Neither operation fails: a NaN eigenvalue is replaced by 0.0 with a
// "[WARN][Eigen] ..." line on standard output and to the diagnostic log. A
// matrix larger than 1x1 with a NaN or an infinity in its lower triangle has
// no defined decomposition, and neither has one on which the iteration fails
// to converge: every eigenvalue asked for is NaN (so 0.0 with a warning each)
// and every eigenvector is NaN.
// Both run on the calling thread through the reference LAPACK, which is
// single-threaded and gives the same bits on every run, and cost O(n^3).

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace scribolant::diarization {

// Row-major single-precision matrix: similarity, affinity, Laplacian.
using FloatMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Column-major double-precision matrix: eigenvectors, spectral embeddings.
using DoubleMatrix = Eigen::MatrixXd;

// A read-only view of floats with any row and column stride. Element (i, j)
// lies at data[i * row_stride + j * col_stride].
using FloatMatrixView = Eigen::Map<const Eigen::MatrixXf, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

FloatMatrixView view_of(const FloatMatrix& matrix);
FloatMatrixView view_of(const float* data, Eigen::Index rows, Eigen::Index cols,
                        Eigen::Index row_stride, Eigen::Index col_stride);

struct BottomKEigen {
    std::vector<double> eigenvalues;  // q = min(n, k) values, ascending
    DoubleMatrix eigenvectors;        // n x q, column j belongs to eigenvalue j
};

// All eigenvalues, ascending in the total order of doubles (-0.0 before +0.0),
// stable for equal values. A non-square matrix is a caller error: it yields
// no eigenvalues and a warning line.
std::vector<double> full_eigen(const FloatMatrixView& matrix);
std::vector<double> full_eigen(const FloatMatrix& matrix);

// The q = min(n, k) smallest eigenvalues and their unit eigenvectors; only
// those q pairs are computed. The order is an argsort of the eigenvalues,
// stable and in the total order of doubles. Each eigenvector has its
// component of largest magnitude (the first of equals) positive. A
// non-square matrix yields an empty result and a warning line.
BottomKEigen bottom_k_eigen(const FloatMatrixView& matrix, std::size_t k);
BottomKEigen bottom_k_eigen(const FloatMatrix& matrix, std::size_t k);

// true when a comes before b in the IEEE-754 total order of doubles.
bool total_order_less(double a, double b);
// The same for floats.
bool total_order_less(float a, float b);

} // namespace scribolant::diarization
