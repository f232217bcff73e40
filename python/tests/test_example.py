"""The plotting example runs as the README shows and writes its PNG."""
import struct
import subprocess
import sys

import tirvanox


def test_plot_components_writes_the_figure(source_dir, tmp_path):
    output = tmp_path / "components.png"
    done = subprocess.run([sys.executable, str(source_dir / "examples" / "plot_components.py"), str(output),
                           "disk_type=3"], capture_output=True, text=True, check=True, cwd=tmp_path)
    data = output.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", data[16:24]) == (800, 500)
    assert done.stdout == f"{output}: speed at the Sun's distance " \
                          f"{tirvanox.run(disk_type=3).speed_at_sun_kms!r} km/s\n"
