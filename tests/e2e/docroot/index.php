<?php require __DIR__ . "/_vars.inc"; show_vars("index", "Management"); ?>
</body></html>
