"""Fits on a real Dask cluster of worker processes equal the local ones, bit for bit."""

import pickle

import numpy as np
import pandas as pd
import pytest

import ostrel

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler is not installed (pip install 'ostrel[dask]')"
)
dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")


@pytest.fixture(scope="module")
def client():
    # Two worker processes of one thread each: fits really cross a process
    # boundary both ways, as on a cluster.
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=50,
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(31)
    n = 600
    x = rng.normal(size=n)
    return pd.DataFrame(
        {
            "x": x,
            "y": 0.6 * x + 0.8 * rng.standard_t(4, size=n),
            "site": rng.choice(["north", "south"], size=n),
        }
    )


def fingerprint(density):
    grid = np.linspace(*density.support, 101)
    return pickle.dumps((density._fitted.__getstate__(), density.pdf(grid), density.sample))


def test_fit_many_on_the_cluster_equals_the_local_fits(client, table):
    executor = client.get_executor()
    local = ostrel.fit_many(table, by="site", workers=1)
    remote = ostrel.fit_many(dd.from_pandas(table, npartitions=2), by="site", executor=executor)
    assert list(remote) == list(local) == [(c, s) for c in ("x", "y") for s in ("north", "south")]
    for key in local:
        assert fingerprint(remote[key]) == fingerprint(local[key])


def test_the_joint_model_on_the_cluster_equals_the_local_one(client, table):
    data = table[["x", "y"]]
    local = ostrel.fit(data, bins=6, workers=1, model="binned")
    # The client itself stands for its executor.
    remote = ostrel.fit(data, bins=6, executor=client, model="binned")
    mesh = local.evaluate(resolution=20)[1]
    assert remote.evaluate(resolution=20)[1].tobytes() == mesh.tobytes()
    assert remote.rvs(300, random_state=2).tobytes() == local.rvs(300, random_state=2).tobytes()
    assert repr(remote.diagnostics) == repr(local.diagnostics)


def test_fit_many_refuses_a_dask_groupby_and_names_the_way_that_works(table):
    grouped = dd.from_pandas(table, npartitions=2).groupby("site")
    with pytest.raises(TypeError, match="pass its DataFrame with by= instead"):
        ostrel.fit_many(grouped)
