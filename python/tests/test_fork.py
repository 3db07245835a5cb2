"""A process forked after runs (multiprocessing's default on Linux) runs as well."""

import os
import time

import aerial
from conftest import EXAMPLES


def test_a_forked_child_runs_both_models():
    table = aerial.read_input(EXAMPLES[0])
    expected = aerial.run(table).intensity.tobytes()  # the shared pool now has its threads
    scene = aerial.Scene(mask={"period": [200, 200], "background": 1.0,
                               "lines": [{"pitch": 200, "width": 100, "t": 0.0}]})
    expected_image = aerial.image(scene).intensity.tobytes()
    pid = os.fork()
    if pid == 0:  # the child: report by exit status only
        try:
            ok = (aerial.run(table).intensity.tobytes() == expected
                  and aerial.image(scene).intensity.tobytes() == expected_image)
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise AssertionError("the forked child hung (a pool whose threads were not forked)")
        time.sleep(0.02)
    assert os.waitstatus_to_exitcode(status) == 0
