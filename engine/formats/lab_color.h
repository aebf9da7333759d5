// CIE L*a*b* as documents store it (D50 white) to sRGB (D65 white).
#pragma once

#include <algorithm>
#include <cmath>

// L 0..100, a and b around 0, to gamma-encoded R, G, B in 0..1.
inline void LabToSrgb(double L, double A, double B, double (&Rgb)[3]) {
  auto f = [](double T) { return T > 6.0 / 29 ? T * T * T : 3 * (6.0 / 29) * (6.0 / 29) * (T - 4.0 / 29); };
  const double fy = (L + 16) / 116, fx = fy + A / 500, fz = fy - B / 200;
  const double x = 0.96422 * f(fx), y = f(fy), z = 0.82521 * f(fz);
  // XYZ (D50) to linear sRGB (D65): Bradford adaptation and the sRGB matrix in one.
  const double linear[3] = {3.1338561 * x - 1.6168667 * y - 0.4906146 * z,
                            -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
                            0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
  for (int k = 0; k < 3; ++k) {
    const double v = std::clamp(linear[k], 0.0, 1.0);
    Rgb[k] = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
}
