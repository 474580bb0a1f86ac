"""The agent benchmark's parts: processes, pipes, measurements, the psutil worker, the report."""
