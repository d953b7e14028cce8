"""Deposit a cloud of charged particles on a grid with tavmesh.deposit_cic.

Run:  python examples/charge_deposition.py

A Gaussian cloud of electrons is spread onto a 64 x 64 grid by cloud-in-cell
weighting. The charge of every particle inside the grid lands on the four nodes
of its cell, so the grid's total equals the charge of the particles inside, up to
rounding.
"""
import time

import numpy as np

import tavmesh

NX, NY = 64, 64
X_MIN, Y_MIN, DX, DY = 0.0, 0.0, 1.0 / (NX - 1), 1.0 / (NY - 1)
Q = -1.0
N = 1_000_000

rng = np.random.default_rng(1)
x = rng.normal(0.5, 0.15, N)
y = rng.normal(0.5, 0.10, N)

# The grid is column-major float64: deposit_cic adds into it in place.
rho = np.zeros((NX, NY), order="F")
start = time.perf_counter()
tavmesh.deposit_cic(X_MIN, Y_MIN, DX, DY, x, y, Q, rho)
elapsed = time.perf_counter() - start

inside = (x > X_MIN - DX) & (x < 1.0) & (y > Y_MIN - DY) & (y < 1.0)
i, j = np.unravel_index(np.argmin(rho), rho.shape)
print(f"deposited {N:,} particles on a {NX} x {NY} grid in {elapsed * 1e3:.1f} ms")
print(f"charge on the grid      {rho.sum():.6f}")
print(f"charge of the particles {Q * inside.sum():.6f}  ({inside.sum():,} inside)")
print(f"densest node ({i}, {j}) at x = {X_MIN + i * DX:.3f}, y = {Y_MIN + j * DY:.3f}: {rho[i, j]:.1f}")
