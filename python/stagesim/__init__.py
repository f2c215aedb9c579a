"""stagesim: the positioning-stage simulator's engine in Python.

    import stagesim
    p = stagesim.read_parameters("IN_FM.txt")
    r = stagesim.run(p.replace(position_gain=30))
    r.stage_position                # float64 numpy array, the run's doubles
    stagesim.metrics(r)["stage"]    # the figures of `stagesim metrics --json`
    stagesim.sweep(p, vary={"position_gain": (2, 100, 25)})   # a pandas DataFrame

help(stagesim.run) and the others say more.
"""

from ._stagesim import (
    Parameters,
    Response,
    __version__,
    metrics,
    parameter_names,
    read_parameters,
    run,
    sweep,
)

__all__ = [
    "Parameters",
    "Response",
    "metrics",
    "parameter_names",
    "read_parameters",
    "run",
    "sweep",
]
