"""Batches: jobs and their executors (in process or on Dask), the output folder's
transactions, and the checks of what a worker returns."""
