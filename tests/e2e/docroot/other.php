<?php require __DIR__ . "/_vars.inc"; show_vars("other", "Other page"); ?>
</body></html>
