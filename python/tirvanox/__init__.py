"""tirvanox: the rotation curve of a spiral galaxy, modelled exactly.

The model spreads the galaxy's mass over a spherical bulge and a flattened
disk and integrates their pull cell by cell; this package calls the same
computation the ``tirvanox`` program runs, so every number is the double the
program's batch command exports.

    >>> import tirvanox
    >>> [p.name for p in tirvanox.parameters()][:3]
    ['radial_divisions', 'vertical_divisions', 'angle_step_deg']
"""
from ._core import Parameter, __version__, commit, parameter, parameters

__all__ = ["Parameter", "__version__", "commit", "parameter", "parameters"]
