"""Prints the ratio and memory lines of scripts/bench from Google Benchmark JSON outputs."""
import json
import re
import sys


def throughput(b):
    # Prefer an explicit rate (bytes or items per second); else the inverse of the time.
    for key in ("bytes_per_second", "items_per_second"):
        if key in b:
            return float(b[key])
    t = float(b.get("real_time", 0))
    return 1.0 / t if t > 0 else 0.0


def memory_text(v):
    # Bytes print whole; small figures such as allocations per record keep two decimals, so that
    # 0.4 does not print as 0.
    if v >= 100 or v == int(v):
        return str(int(v))
    return f"{v:.2f}"


def figures(benchmarks):
    # Repeated benchmarks count by their median; one run once (repetitions of 1) by that run.
    with_median = {b["run_name"] for b in benchmarks
                   if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
    for b in benchmarks:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                yield b
        elif b.get("run_name", b["name"]) not in with_median:
            yield b


def main(paths):
    runs = {}
    memory = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            # A program that ran no benchmark leaves no usable output; the others still count.
            continue
        for b in figures(data.get("benchmarks", [])):
            name = b.get("run_name", b["name"]).split("/")[0]
            m = re.match(r"BM_(\w+?)_(Ours|Reference)$", name)
            if m:
                runs.setdefault(m.group(1), {})[m.group(2)] = throughput(b)
            for key, value in b.items():
                if key.startswith("memory_"):
                    memory[key[len("memory_"):]] = value
    for name in sorted(runs):
        pair = runs[name]
        if "Ours" in pair and "Reference" in pair and pair["Reference"] > 0:
            print(f"ratio {name} {pair['Ours'] / pair['Reference']:.3f}")
    for name in sorted(memory):
        print(f"memory {name} {memory_text(float(memory[name]))}")


if __name__ == "__main__":
    main(sys.argv[1:])
