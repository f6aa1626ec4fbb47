-- 50,000 finished jobs and 50,000 stored files, shaped as the engine writes them: the default organisation,
-- the administrator as creator, RFC 3339 times. Run on a folder right after `vuo init`.
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000),
     who AS (SELECT (SELECT id FROM docs WHERE kind = 'organizations' LIMIT 1) AS org,
                    (SELECT id FROM docs WHERE kind = 'users' LIMIT 1) AS usr)
INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by)
SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-a' ||
             substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       'jobs', who.org,
       json_object('kind', 'geo.overviews', 'title', 'Overviews ' || i, 'status', 'succeeded', 'progress', 1.0,
                   'message', 'done', 'attempts', 1, 'priority', 0, 'payload', json_object('file', 'f' || i),
                   'result', json_object('levels', 4), 'error', NULL, 'summary', 'Overviews of file ' || i,
                   'run_after', '2026-01-01T00:00:00.000Z', 'started_at', '2026-01-01T00:00:01.000Z',
                   'finished_at', '2026-01-01T00:00:09.000Z'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'), who.usr
FROM n, who;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000),
     who AS (SELECT (SELECT id FROM docs WHERE kind = 'organizations' LIMIT 1) AS org,
                    (SELECT id FROM docs WHERE kind = 'users' LIMIT 1) AS usr)
INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by)
SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-b' ||
             substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       'files', who.org,
       json_object('name', 'scene-' || i || '.tif', 'mime', 'image/tiff', 'size', 1048576 + i,
                   'sha256', lower(hex(randomblob(32))), 'origin', 'upload', 'status', 'ready'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'), who.usr
FROM n, who;
COMMIT;
