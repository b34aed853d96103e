#!/usr/bin/python3
"""Reads a /metrics answer with Prometheus' own text-format parser
(prometheus_client, Debian's python3-prometheus-client) and prints what it
understood, for the end-to-end tests to compare:

    metrics_parse.py FILE

One line per metric family, "# TYPE name type", then one per sample,
"name{label="value",...} value" with the labels sorted by name (no braces
without labels) and the value as Python prints a float. A text the parser
refuses ends with exit status 1 and the parser's message.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others
        print(f"unparsable: {error!r}")
        sys.exit(1)
    for family in families:
        print(f"# TYPE {family.name} {family.type}")
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {float(sample.value)!r}" if labels
                  else f"{sample.name} {float(sample.value)!r}")


if __name__ == "__main__":
    main()
