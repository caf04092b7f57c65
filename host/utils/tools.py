"""Host clock helpers."""
import datetime


def get_now_time():
    """The current local time (no time zone), as the host stamps its runs."""
    return datetime.datetime.now()


def add_time_stamp_start(time_stamp: dict, name: str = "start_time") -> dict:
    """Stamp the start of a step into a run's `time_stamp` mapping."""
    time_stamp[name] = get_now_time()
    return time_stamp
