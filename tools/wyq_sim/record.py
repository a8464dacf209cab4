"""Thread-safe logs of what the simulated servers received, sent and saw happen.

Every received frame becomes one JSON-able dict (also written as one JSON line to the
record file when one is given), so tests assert on what the client really sent.
Entries are numbered from 0 in arrival order ("seq"); the in-memory logs keep at most
`limit` entries each (older ones are dropped and counted).
"""

import json
import threading
import time


class Log:
    """An append-only list of dicts with filtered reads and bounded waits."""

    def __init__(self, name, limit=200000, path=None):
        self.name = name
        self._limit = limit
        self._entries = []
        self._first_seq = 0
        self._next_seq = 0
        self._dropped = 0
        self._cond = threading.Condition()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def add(self, entry):
        with self._cond:
            entry["seq"] = self._next_seq
            entry.setdefault("time", time.time())
            self._next_seq += 1
            self._entries.append(entry)
            if len(self._entries) > self._limit:
                cut = len(self._entries) - self._limit
                del self._entries[:cut]
                self._first_seq += cut
                self._dropped += cut
            if self._file is not None:
                self._file.write(json.dumps(entry, sort_keys=True) + "\n")
                self._file.flush()
            self._cond.notify_all()
        return entry

    @property
    def next_seq(self):
        with self._cond:
            return self._next_seq

    @property
    def dropped(self):
        with self._cond:
            return self._dropped

    def select(self, since=0, **match):
        """Entries with seq >= since whose keys equal every given value (None: any)."""
        with self._cond:
            return self._select_locked(since, match)

    def _select_locked(self, since, match):
        start = max(0, since - self._first_seq)
        wanted = {k: v for k, v in match.items() if v is not None}
        return [dict(e) for e in self._entries[start:]
                if all(e.get(k) == v for k, v in wanted.items())]

    def wait(self, count=1, timeout=5.0, since=0, **match):
        """Waits until `count` matching entries exist; returns them (maybe fewer on time-out)."""
        deadline = time.monotonic() + max(0.0, float(timeout))
        with self._cond:
            while True:
                found = self._select_locked(since, match)
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._cond.wait(min(left, 0.5))

    def clear(self):
        with self._cond:
            self._first_seq = self._next_seq
            self._entries = []

    def close(self):
        with self._cond:
            if self._file is not None:
                self._file.close()
                self._file = None
