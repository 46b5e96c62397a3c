package ova

import (
	"context"
	"fmt"
	"time"

	"github.com/vmware/govmomi/nfc"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/ovf"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Target says where and as what an archive is imported.
type Target struct {
	Name      string                       // the new VM's name
	Pool      types.ManagedObjectReference // resource pool
	Folder    types.ManagedObjectReference // VM folder
	Host      types.ManagedObjectReference
	Datastore types.ManagedObjectReference
	Network   types.ManagedObjectReference // every network of the descriptor is mapped to it
	// ExtraConfig is added to the VM's configuration.
	ExtraConfig []types.BaseOptionValue
}

// Import imports the archive as a new VM and returns its reference: vCenter makes the import
// description from the descriptor (CreateImportSpec), creates the VM (ImportVApp), and the archive's
// files are uploaded through the NFC lease, whose progress is reported meanwhile. A failed import
// aborts the lease and removes the VM it had created.
func Import(ctx context.Context, c *vim25.Client, a *Archive, t Target) (types.ManagedObjectReference, error) {
	var none types.ManagedObjectReference
	cisp := types.OvfCreateImportSpecParams{EntityName: t.Name}
	for _, name := range a.Networks() {
		cisp.NetworkMapping = append(cisp.NetworkMapping, types.OvfNetworkMapping{Name: name, Network: t.Network})
	}
	res, err := ovf.NewManager(c).CreateImportSpec(ctx, a.Descriptor, t.Pool, t.Datastore, cisp)
	if err != nil {
		return none, fmt.Errorf("making the import description of %s: %w", a.Path, err)
	}
	if len(res.Error) > 0 {
		return none, &Error{fmt.Errorf("vCenter cannot import %s: %s", a.Path, res.Error[0].LocalizedMessage)}
	}
	if vmImport, ok := res.ImportSpec.(*types.VirtualMachineImportSpec); ok {
		vmImport.ConfigSpec.ExtraConfig = append(vmImport.ConfigSpec.ExtraConfig, t.ExtraConfig...)
	}
	host := object.NewHostSystem(c, t.Host)
	lease, err := object.NewResourcePool(c, t.Pool).ImportVApp(ctx, res.ImportSpec, object.NewFolder(c, t.Folder), host)
	if err != nil {
		return none, fmt.Errorf("importing %s: %w", a.Path, err)
	}
	info, err := lease.Wait(ctx, res.FileItem)
	if err != nil {
		return none, fmt.Errorf("waiting for the import lease of %s: %w", a.Path, err)
	}
	if err := upload(ctx, c, lease, info, a); err != nil {
		abort(c, lease, info.Entity)
		return none, err
	}
	if err := lease.Complete(ctx); err != nil {
		abort(c, lease, info.Entity)
		return none, fmt.Errorf("completing the import of %s: %w", a.Path, err)
	}
	return info.Entity, nil
}

func upload(ctx context.Context, c *vim25.Client, lease *nfc.Lease, info *nfc.LeaseInfo, a *Archive) error {
	updater := lease.StartUpdater(ctx, info)
	defer updater.Done()
	for _, item := range info.Items {
		// A device URL of host "*" names the endpoint the client is connected to; it is reached
		// the same way (scheme included: a lab may serve plain HTTP).
		if item.URL.Host == c.URL().Host {
			item.URL.Scheme = c.URL().Scheme
		}
		r, size, err := a.File(item.Path)
		if err != nil {
			return err
		}
		err = lease.Upload(ctx, item, r, soap.Upload{ContentLength: size})
		r.Close()
		if err != nil {
			return fmt.Errorf("uploading %s of %s: %w", item.Path, a.Path, err)
		}
	}
	return nil
}

// abort gives the lease up and removes the VM the import created (vCenter removes it itself on
// an abort; govmomi's simulator does not).
func abort(c *vim25.Client, lease *nfc.Lease, vm types.ManagedObjectReference) {
	ctx, cancel := context.WithTimeout(context.Background(), time.Minute)
	defer cancel()
	_ = lease.Abort(ctx, nil)
	if task, err := object.NewVirtualMachine(c, vm).Destroy(ctx); err == nil {
		_ = task.Wait(ctx)
	}
}
