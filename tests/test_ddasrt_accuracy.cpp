// DDASRT on problems with known answers: exponential decay, the stiff
// Robertson kinetics DAE against reference values, a harmonic oscillator
// against its closed form, and the four kinds of iteration matrix.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_ddasrt_support.h"

namespace {

int decay(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] + y[0];
    return 0;
}

// Robertson kinetics; the conservation equation is written so that the
// finite-difference column of y3 survives next to y1 = 1.
int robertson(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = -0.04 * y[0] + 1.0e4 * y[1] * y[2] - yprime[0];
    delta[1] = 0.04 * y[0] - 1.0e4 * y[1] * y[2] - 3.0e7 * y[1] * y[1] - yprime[1];
    delta[2] = (y[0] - 1.0) + y[1] + y[2];
    return 0;
}

constexpr double omega = 3.0;

int oscillator(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] - y[1];
    delta[1] = yprime[1] + omega * omega * y[0];
    return 0;
}

TEST(Accuracy, ExponentialDecayStaysWithinTheTolerance)
{
    for (double tolerance : {1e-4, 1e-7, 1e-10}) {
        Integration p(1, decay);
        p.y = {1.0};
        p.yprime = {-1.0};
        p.tolerances(tolerance, tolerance);
        for (double tout : {0.1, 0.5, 1.0, 2.0, 5.0}) {
            ASSERT_EQ(p.integrate_to(tout), 3) << tout;
            EXPECT_EQ(p.t, tout);
            EXPECT_NEAR(p.y[0], std::exp(-tout), 10.0 * tolerance) << tolerance << " at " << tout;
            // The interpolated derivative is not under error control.
            EXPECT_NEAR(p.yprime[0], -std::exp(-tout), 100.0 * tolerance) << tolerance << " at " << tout;
            p.info[0] = 1;
        }
    }
}

struct ReferencePoint {
    double t;
    double y[3];
};

std::vector<ReferencePoint> robertson_reference()
{
    std::ifstream in(REFERENCE_DIR "/robertson.txt");
    std::vector<ReferencePoint> points;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ReferencePoint p;
        fields >> p.t >> p.y[0] >> p.y[1] >> p.y[2];
        points.push_back(p);
    }
    return points;
}

TEST(Accuracy, RobertsonKineticsMatchesTheReferenceSolution)
{
    std::vector<ReferencePoint> reference = robertson_reference();
    ASSERT_EQ(reference.size(), 11u);

    Integration p(3, robertson);
    p.y = {1.0, 0.0, 0.0};
    p.yprime = {-0.04, 0.04, 0.0};
    p.info[1] = 1;  // vector tolerances: y2 is tiny
    p.rtol = {1e-8, 1e-8, 1e-8};
    p.atol = {1e-10, 1e-14, 1e-10};
    for (const ReferencePoint& point : reference) {
        ASSERT_EQ(p.integrate_to(point.t), 3) << point.t;
        for (int i = 0; i < 3; ++i) {
            double allowed = 10.0 * (p.rtol[i] * std::fabs(point.y[i]) + p.atol[i]);
            EXPECT_NEAR(p.y[i], point.y[i], allowed) << "y" << i + 1 << " at " << point.t;
        }
        EXPECT_NEAR(p.y[0] + p.y[1] + p.y[2], 1.0, 10.0 * p.atol[0]) << point.t;
        p.info[0] = 1;
    }
    // Stiffness handled by large steps: far fewer steps than time units.
    EXPECT_LT(p.steps(), 3000);
}

TEST(Accuracy, OscillatorFollowsItsClosedForm)
{
    const double tolerance = 1e-9;
    Integration p(2, oscillator);
    p.y = {1.0, 0.0};
    p.yprime = {0.0, -omega * omega};
    p.tolerances(tolerance, tolerance);
    for (int n = 1; n <= 20; ++n) {
        double tout = 0.25 * n;
        ASSERT_EQ(p.integrate_to(tout), 3);
        EXPECT_NEAR(p.y[0], std::cos(omega * tout), 100.0 * tolerance) << tout;
        EXPECT_NEAR(p.y[1], -omega * std::sin(omega * tout), 100.0 * omega * tolerance) << tout;
        p.info[0] = 1;
    }
}

int growth(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] - y[0];
    return 0;
}

TEST(Accuracy, BackwardIntegrationMirrorsForwardIntegration)
{
    // y' = −y from 2 back to 0 is y' = y from 0 to 2 with time reversed.
    Integration backward(1, decay);
    backward.t = 2.0;
    backward.y = {std::exp(-2.0)};
    backward.yprime = {-std::exp(-2.0)};
    backward.tolerances(1e-8, 1e-8);
    ASSERT_EQ(backward.integrate_to(0.0), 3);
    EXPECT_EQ(backward.t, 0.0);

    Integration forward(1, growth);
    forward.y = {std::exp(-2.0)};
    forward.yprime = {std::exp(-2.0)};
    forward.tolerances(1e-8, 1e-8);
    ASSERT_EQ(forward.integrate_to(2.0), 3);

    EXPECT_NEAR(backward.y[0], forward.y[0], 1e-13);
    EXPECT_EQ(backward.steps(), forward.steps());
    // A growing solution accumulates its local errors.
    EXPECT_NEAR(backward.y[0], 1.0, 100.0 * 1e-8);
}

// A nonlinear reaction-diffusion chain: row i couples y(i − 1), y(i), y(i + 1)
// only, so its iteration matrix is tridiagonal.
constexpr long_int chain_length = 12;
long_int chain_residual_calls = 0;

int chain(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    ++chain_residual_calls;
    for (long_int i = 0; i < chain_length; ++i) {
        double left = i > 0 ? y[i - 1] : 1.0;
        double right = i + 1 < chain_length ? y[i + 1] : 0.0;
        delta[i] = yprime[i] - 50.0 * (left - 2.0 * y[i] + right) + y[i] * y[i];
    }
    return 0;
}

// The same matrix from the caller, dense or banded (ML = MU = 1).
bool chain_jacobian_banded = false;

int chain_jacobian(double*, double* y, double*, double* pd, double* cj, double*, long_int*)
{
    auto put = [](double* pd, long_int i, long_int j, double value) {  // 0-based
        if (chain_jacobian_banded) pd[(i - j + 2) + j * 4] = value;
        else pd[i + j * chain_length] = value;
    };
    for (long_int i = 0; i < chain_length; ++i) {
        put(pd, i, i, 100.0 + 2.0 * y[i] + *cj);
        if (i > 0) put(pd, i, i - 1, -50.0);
        if (i + 1 < chain_length) put(pd, i, i + 1, -50.0);
    }
    return 0;
}

struct MatrixKind {
    const char* name;
    long_int info5, info6;
    long_int extra_matrix_cost;  // residual calls per matrix beyond NRE
};

TEST(Accuracy, DenseAndBandedMatricesGiveTheSameSolution)
{
    const MatrixKind kinds[] = {
        {"dense by differences", 0, 0, chain_length},
        {"dense from JAC", 1, 0, 0},
        {"banded by differences", 0, 1, 3},
        {"banded from JAC", 1, 1, 0},
    };
    std::vector<std::vector<double>> solutions;
    for (const MatrixKind& kind : kinds) {
        // Banded work arrays: (2·ML + MU + 1)·NEQ plus the save area fit in
        // the dense length for this size.
        Integration p(chain_length, chain);
        p.jac = chain_jacobian;
        chain_jacobian_banded = kind.info6 == 1;
        p.info[4] = kind.info5;
        p.info[5] = kind.info6;
        p.iwork[0] = 1;
        p.iwork[1] = 1;
        p.tolerances(1e-8, 1e-8);
        chain_residual_calls = 0;
        ASSERT_EQ(p.integrate_to(1.0), 3) << kind.name;
        EXPECT_EQ(chain_residual_calls,
                  p.residual_evaluations() + kind.extra_matrix_cost * p.matrix_evaluations())
            << kind.name;
        solutions.push_back(p.y);
    }
    for (std::size_t k = 1; k < solutions.size(); ++k)
        for (long_int i = 0; i < chain_length; ++i)
            EXPECT_NEAR(solutions[k][i], solutions[0][i], 1e-6) << kinds[k].name << " component " << i;
    // The steady state is near: the solution decreases along the chain.
    EXPECT_GT(solutions[0][0], solutions[0][chain_length - 1]);
}

}  // namespace
