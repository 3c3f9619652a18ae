"""Write a deterministic synthetic alert set for the incident-alert example tools.

Writes two alert files (a ".json" file holding one JSON array and a ".pkl" file holding one
pickled list) and a file of files naming both, into the output folder. Every alert carries all
fields that the encoding formats v1 to v4 read: "region", "datacenter", "service" (a list),
"event", "severity", a numeric "timedelta", "resource" (dotted, one to four levels), "text"
(with numbers), "id" and the time field "lastReceiveTime", written as a UTC date-time text
("%Y-%m-%dT%H:%M:%SZ", format v1) or as {"epoch_time": seconds} (formats v2 to v4).

The common values occur often enough that every lookup dictionary is non-empty at the
encoder's default count floors, and the times include equal timestamps and long quiet gaps.

Usage: python make_synthetic_alerts.py OUTDIR [--format v1|v2] [--n N] [--seed S]
Prints the path of the file of files.
"""

import argparse
import datetime
import json
import os
import pickle
import random

REGIONS = ["us-east", "eu-west"]
DATACENTERS = ["dc01", "dc02"]
SERVICES = ["storage", "network"]
SEVERITIES = ["critical", "warning"]
EVENTS = ["DiskFull", "LinkDown", "HighCPU", "MemoryLeak", "Timeout"]
RESOURCES = ["storage", "storage.volumes", "storage.volumes.backup", "network.switches.core.port7",
             "compute.hosts.rack2", "db"]
TEXTS = ["Disk usage above threshold on host42", "Link down on port 7 of switch 3",
         "CPU at 95 % on node12", "Memory usage growing on worker 5", "Request timeout after 30 s"]


def make_alerts(n, seed, time_format):
    """``n`` synthetic alerts; times start at 2021-03-28 00:00 UTC and cross a DST change in Europe."""
    rng = random.Random(seed)
    start = datetime.datetime(2021, 3, 28, 0, 0, 0, tzinfo=datetime.timezone.utc).timestamp()
    t = start
    alerts = []
    for i in range(n):
        r = rng.random()
        if i % 50 == 49:
            t += 3600.0  # long quiet period
        elif r < 0.15:
            pass  # same time as the previous alert
        else:
            t += float(rng.choice([30, 60, 90, 120]))
        k = rng.randrange(len(EVENTS))
        alert = {
            "id": "alert-%05d" % i,
            "region": REGIONS[i % 4 == 3],
            "datacenter": DATACENTERS[i % 5 == 4],
            "service": [SERVICES[i % 3 == 2], "aux"],
            "event": EVENTS[k],
            "severity": SEVERITIES[i % 4 == 1],
            "timedelta": rng.choice([0, 30, 60, 120]),
            "resource": RESOURCES[rng.randrange(len(RESOURCES))],
            "text": TEXTS[k] if rng.random() < 0.9 else "Unusual message number %d" % i,
        }
        if time_format == "v1":
            stamp = datetime.datetime.fromtimestamp(t, tz=datetime.timezone.utc)
            alert["lastReceiveTime"] = stamp.strftime("%Y-%m-%dT%H:%M:%SZ")
        else:
            alert["lastReceiveTime"] = {"epoch_time": t}
        alerts.append(alert)
    # Stored out of time order, as the tools sort by time themselves.
    rng.shuffle(alerts)
    return alerts


def write_alert_set(outdir, time_format="v1", n=600, seed=7):
    """Write the two alert files and the file of files into ``outdir``; return the file of files' path."""
    os.makedirs(outdir, exist_ok=True)
    alerts = make_alerts(n, seed, time_format)
    half = len(alerts) // 2
    json_fn = os.path.join(outdir, "alerts_part1.json")
    pkl_fn = os.path.join(outdir, "alerts_part2.pkl")
    with open(json_fn, "w") as fh:
        json.dump(alerts[:half], fh)
    with open(pkl_fn, "wb") as fh:
        pickle.dump(alerts[half:], fh, protocol=4)
    fof = os.path.join(outdir, "alerts.fof")
    with open(fof, "w") as fh:
        fh.write(json_fn + "\n" + pkl_fn + "\n")
    return fof


def main(argv=None):
    """Command line: write the set and print the file of files' path."""
    parser = argparse.ArgumentParser(description="Write a deterministic synthetic alert set.")
    parser.add_argument("outdir")
    parser.add_argument("--format", choices=["v1", "v2"], default="v1",
                        help="v1: time texts; v2: {'epoch_time': seconds} (formats v2 to v4)")
    parser.add_argument("--n", type=int, default=600)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    print(write_alert_set(args.outdir, args.format, args.n, args.seed))


if __name__ == "__main__":
    main()
