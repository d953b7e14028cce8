"""A demo's openPMD diagnostics, read with openPMD-viewer and plotted: E_x on the grid and
the electrons' phase space (x, u_x) at one iteration.

Run:  python examples/plasma_oscillation.py --diagnostics-every 16
      python examples/plot_diagnostics.py diagnostics [--iteration 16] [--plot diagnostics.png]

openPMD-viewer (the openpmd extra) reads the series as it reads any PIC code's, in SI
units; u_x is the momentum over m_e c. A quarter of a plasma period in, at iteration 16,
the field and the electrons' speeds are near their largest.
"""
import argparse

from openpmd_viewer import OpenPMDTimeSeries

from plasma import pyplot, save


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="the diagnostics' folder")
    parser.add_argument("--iteration", type=int, default=16, help="the iteration to plot")
    parser.add_argument("--plot", default="diagnostics.png", help="where to save the plot")
    args = parser.parse_args()

    series = OpenPMDTimeSeries(args.folder, check_all_files=False)
    if args.iteration not in series.iterations:
        parser.error(f"--iteration {args.iteration}: the series has {list(series.iterations)}")
    ex, info = series.get_field("E", "x", iteration=args.iteration)
    x, ux = series.get_particle(["x", "ux"], species="electrons", iteration=args.iteration)
    print(f"iteration {args.iteration}: E_x on {ex.shape[1]} x {ex.shape[0]} nodes, "
          f"|E_x| up to {abs(ex).max():.3g} V/m; {x.size:,} electrons, |u_x| up to "
          f"{abs(ux).max():.3g}")

    plt = pyplot()
    if plt is None:
        return
    fig, (field, phase) = plt.subplots(1, 2, figsize=(10, 4.2))
    micro = info.imshow_extent * 1e6
    image = field.imshow(ex, origin="lower", extent=micro, cmap="RdBu_r")
    fig.colorbar(image, ax=field, label=r"$E_x$ (V/m)")
    field.set_xlabel(r"$x$ ($\mu$m)")
    field.set_ylabel(r"$y$ ($\mu$m)")
    field.set_title(f"$E_x$, iteration {args.iteration}")
    every = max(x.size // 20000, 1)
    phase.plot(x[::every] * 1e6, ux[::every], ",", color="0.2")
    phase.set_xlabel(r"$x$ ($\mu$m)")
    phase.set_ylabel(r"$u_x = p_x / m_e c$")
    phase.set_title("electrons' phase space")
    save(fig, args.plot)


if __name__ == "__main__":
    main()
