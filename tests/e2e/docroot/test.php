<?php require __DIR__ . "/_vars.inc"; show_vars("test", "test"); ?>
</body></html>
