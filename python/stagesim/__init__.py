"""stagesim: the positioning-stage simulator's engine in Python.

    import stagesim
    p = stagesim.read_parameters("IN_FM.txt")
    r = stagesim.run(p.replace(position_gain=30))
    r.stage_position                # float64 numpy array, the run's doubles
    stagesim.metrics(r)["stage"]    # the figures of `stagesim metrics --json`
    stagesim.stability(p)["phase_margin"]   # the loop of `stagesim stability --json`
    stagesim.sweep(p, vary={"position_gain": (2, 100, 25)})   # a pandas DataFrame
    t = stagesim.tune(p, vary={"position_gain": (0.01, 400, "log"), "velocity_gain": (1e-4, 200, "log")},
                      minimize="stage_settling_time_s", require=["stage_overshoot_percent<=10"])
    t.parameters.write("TUNED.txt", like="IN_FM.txt")          # only the tuned numbers change

help(stagesim.run) and the others say more.
"""

from ._stagesim import (
    Parameters,
    Response,
    TuneResult,
    __version__,
    figure_names,
    metrics,
    parameter_names,
    read_parameters,
    run,
    stability,
    sweep,
    tune,
)

__all__ = [
    "Parameters",
    "Response",
    "TuneResult",
    "figure_names",
    "metrics",
    "parameter_names",
    "read_parameters",
    "run",
    "stability",
    "sweep",
    "tune",
]
