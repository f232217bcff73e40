"""Plots the rotation curve of one model and its components with matplotlib
and writes the figure as a PNG:

    PYTHONPATH=build/python /usr/bin/python3 examples/plot_components.py [OUT.png] [NAME=VALUE ...]

NAME=VALUE sets a model parameter (tirvanox.parameters() lists them); the
figure goes to rotation_components.png unless OUT.png is given."""
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt

import tirvanox


def main(argv):
    output = "rotation_components.png"
    parameters = {}
    for arg in argv:
        name, sign, value = arg.partition("=")
        if sign:
            parameters[name] = float(value)
        else:
            output = arg
    result = tirvanox.run(**parameters)

    figure, axes = plt.subplots(figsize=(8, 5), dpi=100)
    distance = result.distance_kpc
    axes.plot(distance, result.model_speed_kms, label="model: bulge and disk", color="black", linewidth=2)
    axes.plot(distance, result.bulge_speed_kms, label="bulge", linestyle="--")
    axes.plot(distance, result.disk_speed_kms, label="disk", linestyle="-.")
    axes.plot(distance, result.point_mass_speed_kms, label="point model: 2.2e41 kg in the centre", color="grey", linestyle=":")
    axes.set_xlabel("distance from the centre [kpc]")
    axes.set_ylabel("orbital speed [km/s]")
    axes.set_ylim(0, 1.1 * max(result.model_speed_kms.max(), result.bulge_speed_kms.max(),
                               result.disk_speed_kms.max()))
    set_text = ", ".join(f"{k}={v:g}" for k, v in parameters.items()) or "default parameters"
    axes.set_title(f"Rotation curve and its components ({set_text})")
    axes.legend()
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(output)
    print(f"{output}: speed at the Sun's distance {result.speed_at_sun_kms!r} km/s")


if __name__ == "__main__":
    main(sys.argv[1:])
