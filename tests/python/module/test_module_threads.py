"""The module called from several Python threads at once: the texts an entry returns stay the
calling thread's own, and task ids made on different threads never repeat. Run in child
processes, since a fault here corrupts the heap of the process."""

import os
import subprocess
import sys
import textwrap

HAMMER = textwrap.dedent("""
    import sys, threading
    import wyq_gateway_client as wyq

    wyq.python_init_env()
    wyq.python_close_cout_log()
    codes = [-1000, -1001, -1003, -1005, -1007, -1011, -1013, -1024]
    want = {code: wyq.python_get_error_code_value(code) for code in codes}
    assert len(set(want.values())) == len(codes), want
    rounds = int(sys.argv[1])
    ids = [[] for _ in codes]
    wrong = []
    start = threading.Barrier(len(codes))

    def hammer(slot, code):
        start.wait()
        mine = ids[slot]
        for _ in range(rounds):
            text = wyq.python_get_error_code_value(code)
            if text != want[code]:
                wrong.append((code, text))
            mine.append(wyq.python_get_task_id())

    threads = [threading.Thread(target=hammer, args=(slot, code))
               for slot, code in enumerate(codes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    every_id = [task_id for part in ids for task_id in part]
    print("ids %d distinct %d wrong texts %d" % (len(every_id), len(set(every_id)), len(wrong)))
    print("same thread ids rise: %s" % all(part == sorted(part) for part in ids))
    wyq.python_fini_env()
""")


def test_eight_threads_get_their_own_texts_and_distinct_task_ids():
    rounds = 4000
    child = subprocess.run([sys.executable, "-c", HAMMER, str(rounds)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=dict(os.environ), timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    total = 8 * rounds
    assert "ids %d distinct %d wrong texts 0" % (total, total) in child.stdout, child.stdout
    assert "same thread ids rise: True" in child.stdout
