"""The child process of test_endless_inputs.py: a parameter file that never ends.

    endless_input_child.py zero|fifo read|like FOLDER

FOLDER/IN_FM.txt is a link to /dev/zero, or a FIFO that a thread of this
process feeds with examples/IN_FM.txt and then with notes for ever (which the
thread can do only while the reader has released the GIL). read prints
"equal" when read_parameters gives the Parameters of what counts (the empty
file's, the example's); like prints what write(like=) raised and whether it
wrote a file.
"""

import os
import pathlib
import sys
import threading

import stagesim

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent.parent / "examples" / "IN_FM.txt"


def feed_for_ever(fifo):
    with open(fifo, "wb", buffering=0) as pipe:
        try:
            pipe.write(EXAMPLE.read_bytes())
            while True:
                pipe.write(b"a note that no reader takes\r\n" * 100)
        except BrokenPipeError:  # the reader has stopped
            pass


def main(kind, call, folder):
    source = folder / "IN_FM.txt"
    if kind == "zero":
        source.symlink_to("/dev/zero")
        (folder / "empty.txt").write_bytes(b"")
        expected = stagesim.read_parameters(folder / "empty.txt")
    else:
        os.mkfifo(source)
        threading.Thread(target=feed_for_ever, args=(source,), daemon=True).start()
        expected = stagesim.read_parameters(EXAMPLE)
    if call == "read":
        print("equal" if stagesim.read_parameters(source) == expected else "different")
        return
    try:
        expected.replace(position_gain=3).write(folder / "out.txt", like=source)
    except ValueError as error:
        print("ValueError:", error)
    print("written" if (folder / "out.txt").exists() else "not written")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3]))
