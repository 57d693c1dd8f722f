"""heapmark-check: runs a heap checker on heapmark's clean program and on each
of its faults, built on purpose, and judges what the checker made of each."""
