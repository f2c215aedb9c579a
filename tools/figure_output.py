"""What the plotting helpers share: the -o option, and a figure shown in a
window or written as PNG or SVG by its suffix."""

import pathlib


def add_output_option(parser):
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="figure to write, PNG or SVG by its suffix (default: open a window)")


def check_output_option(parser, arguments):
    if arguments.output is not None and arguments.output.suffix.lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")


def pyplot_for(output):
    """matplotlib's pyplot, drawing off screen when the figure goes to a file."""
    import matplotlib
    if output is not None:
        matplotlib.use("svg" if output.suffix.lower() == ".svg" else "agg")
    import matplotlib.pyplot as pyplot
    return pyplot


def show_or_write(pyplot, figure, output):
    if output is None:
        pyplot.show()
    else:
        figure.savefig(output)
